// The baseline of the HTTP load test: a minimal Beast server answering a fixed 200 on every request,
// one io_context per worker like the service. Usage: bench_http_baseline PORT [WORKERS]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

net::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, net::as_tuple(net::use_awaitable));
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"ok":true})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [we, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (we || !req.keep_alive()) break;
  }
}

net::awaitable<void> accept(tcp::acceptor& acc, std::vector<std::unique_ptr<net::io_context>>& workers) {
  std::size_t next = 0;
  for (;;) {
    auto& ctx = *workers[next++ % workers.size()];
    auto [ec, sock] = co_await acc.async_accept(ctx, net::as_tuple(net::use_awaitable));
    if (ec) continue;
    sock.set_option(tcp::no_delay(true));
    net::co_spawn(ctx, serve(tcp::socket(std::move(sock))), [](std::exception_ptr) {});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [WORKERS]\n", argv[0]);
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  unsigned n = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  net::io_context accept_ctx;
  tcp::acceptor acc(accept_ctx);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(1024);
  std::vector<std::unique_ptr<net::io_context>> workers;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<net::io_context>(1));
  for (auto& w : workers) {
    auto* ctx = w.get();
    threads.emplace_back([ctx] {
      auto guard = net::make_work_guard(*ctx);
      ctx->run();
    });
  }
  net::co_spawn(accept_ctx, accept(acc, workers), [](std::exception_ptr) {});
  net::signal_set signals(accept_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    accept_ctx.stop();
    for (auto& w : workers) w->stop();
  });
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  accept_ctx.run();
  for (auto& t : threads) t.join();
}
