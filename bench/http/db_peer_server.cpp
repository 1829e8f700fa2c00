// The plainest peer of the one-device schedule read: a minimal Beast server whose worker threads
// each hold one blocking Connector/C connection and answer GET ...?deviceId=X with one prepared
// point select of the stored list (no token check, no log, no JSON work). Usage:
//   bench_http_db_peer PORT THREADS DATABASE     (server from BRISVANE_TEST_MYSQL_*)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

const char* env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// One worker's connection and its prepared statement, used by that worker's thread only.
class PointSelect {
 public:
  explicit PointSelect(const std::string& database) {
    m_ = mysql_init(nullptr);
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(m_, env("BRISVANE_TEST_MYSQL_HOST", "127.0.0.1"), env("BRISVANE_TEST_MYSQL_USER", "root"),
                           env("BRISVANE_TEST_MYSQL_PASSWORD", ""), database.c_str(),
                           static_cast<unsigned>(std::atoi(env("BRISVANE_TEST_MYSQL_PORT", "3306"))), nullptr,
                           0) == nullptr) {
      throw std::runtime_error(std::string("connect: ") + mysql_error(m_));
    }
    stmt_ = mysql_stmt_init(m_);
    static constexpr std::string_view SQL = "SELECT props FROM phone_info WHERE deviceId = ? LIMIT 1";
    if (mysql_stmt_prepare(stmt_, SQL.data(), SQL.size()) != 0) throw std::runtime_error(mysql_stmt_error(stmt_));
    std::memset(&param_, 0, sizeof param_);
    param_.buffer_type = MYSQL_TYPE_STRING;
    param_.buffer = key_;
    param_.length = &key_len_;
    std::memset(&result_, 0, sizeof result_);
    result_.buffer_type = MYSQL_TYPE_STRING;
    result_.buffer = out_.data();
    result_.buffer_length = out_.size();
    result_.length = &out_len_;
    result_.is_null = &out_null_;
    mysql_stmt_bind_param(stmt_, &param_);
    mysql_stmt_bind_result(stmt_, &result_);
  }
  ~PointSelect() {
    mysql_stmt_close(stmt_);
    mysql_close(m_);
  }
  PointSelect(const PointSelect&) = delete;
  PointSelect& operator=(const PointSelect&) = delete;

  // The stored text, empty when there is no row. Blocks.
  bool read(std::string_view key, std::string& out) {
    key_len_ = std::min(key.size(), sizeof key_);
    std::memcpy(key_, key.data(), key_len_);
    param_.buffer_length = key_len_;
    if (mysql_stmt_execute(stmt_) != 0) return false;
    if (mysql_stmt_store_result(stmt_) != 0) return false;
    out.clear();
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
      if (out_len_ <= out_.size()) {
        out.assign(out_.data(), out_len_);
      } else {
        out.resize(out_len_);
        MYSQL_BIND whole{};
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = out.data();
        whole.buffer_length = out.size();
        mysql_stmt_fetch_column(stmt_, &whole, 0, 0);
      }
    }
    mysql_stmt_free_result(stmt_);
    return true;
  }

 private:
  MYSQL* m_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
  MYSQL_BIND param_;
  MYSQL_BIND result_;
  char key_[128];
  unsigned long key_len_ = 0;
  std::vector<char> out_ = std::vector<char>(4096);
  unsigned long out_len_ = 0;
  my_bool out_null_ = 0;
};

std::string_view device_id(std::string_view target) {
  auto at = target.find("deviceId=");
  if (at == std::string_view::npos) return {};
  auto rest = target.substr(at + 9);
  return rest.substr(0, rest.find('&'));
}

net::awaitable<void> serve(tcp::socket socket, PointSelect& db) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string props;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, net::as_tuple(net::use_awaitable));
    if (ec) break;
    bool ok = db.read(device_id(req.target()), props);
    http::response<http::string_body> res{ok ? http::status::ok : http::status::internal_server_error, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = props;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [we, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (we || !req.keep_alive()) break;
  }
}

struct Worker {
  explicit Worker(const std::string& database) : db(database) {}
  net::io_context io{1};
  PointSelect db;
};

net::awaitable<void> accept(tcp::acceptor& acc, std::vector<std::unique_ptr<Worker>>& workers) {
  std::size_t next = 0;
  for (;;) {
    auto& w = *workers[next++ % workers.size()];
    auto [ec, sock] = co_await acc.async_accept(w.io, net::as_tuple(net::use_awaitable));
    if (ec) continue;
    sock.set_option(tcp::no_delay(true));
    net::co_spawn(w.io, serve(tcp::socket(std::move(sock)), w.db), [](std::exception_ptr) {});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT THREADS DATABASE\n", argv[0]);
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  unsigned n = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
  mysql_library_init(0, nullptr, nullptr);
  std::vector<std::unique_ptr<Worker>> workers;
  try {
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  net::io_context accept_ctx;
  tcp::acceptor acc(accept_ctx);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(1024);
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([w = w.get()] {
      mysql_thread_init();
      auto guard = net::make_work_guard(w->io);
      w->io.run();
      mysql_thread_end();
    });
  }
  net::co_spawn(accept_ctx, accept(acc, workers), [](std::exception_ptr) {});
  net::signal_set signals(accept_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    accept_ctx.stop();
    for (auto& w : workers) w->io.stop();
  });
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  accept_ctx.run();
  for (auto& t : threads) t.join();
  workers.clear();
  mysql_library_end();
}
