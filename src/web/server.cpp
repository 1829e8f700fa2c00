#include "web/server.h"

#include "web/impl/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <latch>
#include <string>

#include <sched.h>

namespace brisvane::web {

namespace {

using tcp = net::ip::tcp;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

unsigned cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Names the accept loop of `acc` in a report: its local address.
std::string accept_loop_name(const tcp::acceptor& acc) {
  boost::system::error_code ec;
  auto ep = acc.local_endpoint(ec);
  if (ec) return "accept loop";
  auto address = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return "accept loop on " + address + ":" + std::to_string(ep.port());
}

}  // namespace

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Server::Server(ServerOptions options, AppFactory factory)
    : options_(std::move(options)), factory_(std::move(factory)), file_pool_(std::max(1u, options_.file_threads)) {}

Server::~Server() {
  stop(false);
  if (stopper_.joinable()) stopper_.join();
  if (accept_thread_.joinable()) accept_thread_.join();
  // A file read still under way posts its completion to a worker's io_context: let it land first.
  file_pool_.join();
  // io_contexts go before the application instances (Worker member order).
  workers_.clear();
}

boost::system::error_code Server::bind(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(accept_ctx_);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return ec;
  boost::system::error_code last = net::error::address_in_use;
  bool any = false;
  for (const auto& entry : results) {
    auto acc = std::make_unique<tcp::acceptor>(accept_ctx_);
    boost::system::error_code e;
    acc->open(entry.endpoint().protocol(), e);
    if (!e) acc->set_option(tcp::acceptor::reuse_address(true), e);
    if (!e && entry.endpoint().address().is_v6()) acc->set_option(net::ip::v6_only(true), e);
    if (!e) acc->bind(entry.endpoint(), e);
    if (!e) acc->listen(options_.backlog, e);
    if (e) {
      last = e;
      continue;
    }
    any = true;
    acceptors_.push_back(std::move(acc));
  }
  return any ? boost::system::error_code{} : last;
}

std::vector<net::ip::tcp::endpoint> Server::local_endpoints() const {
  std::vector<tcp::endpoint> out;
  for (const auto& a : acceptors_) {
    boost::system::error_code ec;
    auto ep = a->local_endpoint(ec);
    if (!ec) out.push_back(ep);
  }
  return out;
}

net::awaitable<void> Server::accept_loop(std::size_t index) {
  auto& acc = *acceptors_[index];
  while (!stopping_) {
    auto& w = *workers_[next_worker_++ % workers_.size()];
    auto [ec, sock] = co_await acc.async_accept(w.ctx, tuple_awaitable);
    if (ec) {
      if (ec == net::error::operation_aborted || stopping_ || !acc.is_open()) break;
      // Out of descriptors or a connection reset before accept: pause briefly, keep accepting.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(20));
      auto [pe] = co_await pause.async_wait(tuple_awaitable);
      (void)pe;
      continue;
    }
    boost::system::error_code opt_ec;
    sock.set_option(tcp::no_delay(true), opt_ec);
    ++connections_;
    net::co_spawn(w.ctx, impl::run_connection(w, options_, connections_, stopping_, tcp::socket(std::move(sock))),
                  [this](std::exception_ptr e) {
                    if (!e || !options_.on_error) return;
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      options_.on_error(ex.what());
                    } catch (...) {
                    }
                  });
  }
}

net::awaitable<void> Server::run() {
  if (started_) co_return;
  started_ = true;
  auto ex = co_await net::this_coro::executor;
  auto waiter = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    // Tracked until the post has returned (the run may otherwise end and its context go away while
    // the stopping thread is still inside the post).
    wake_ = [waiter, ex] {
      net::post(net::prefer(ex, net::execution::outstanding_work.tracked), [waiter] { waiter->cancel(); });
    };
  }
  struct ClearWake {
    Server* s;
    ~ClearWake() {
      std::lock_guard lock(s->mutex_);
      s->wake_ = nullptr;
    }
  } clear{this};

  std::unique_lock start_lock(mutex_);
  if (!stopping_) {
    unsigned n = options_.workers ? options_.workers : cpu_count();
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    for (unsigned i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      w->guard.emplace(net::make_work_guard(w->ctx));
      w->files = &file_pool_;
      Worker* raw = w.get();
      workers_.push_back(std::move(w));
      raw->thread = std::thread([this, raw, &ready] {
        raw->app = factory_();
        ready.count_down();
        raw->ctx.run();
      });
    }
    ready.wait();
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
      net::co_spawn(accept_ctx_, accept_loop(i), [this, name = accept_loop_name(*acceptors_[i])](std::exception_ptr e) {
        if (e && options_.on_error) options_.on_error(name + " ended: " + exception_text(e));
      });
    }
    accept_thread_ = std::thread([this] { accept_ctx_.run(); });
  }
  start_lock.unlock();
  while (!done_) {
    auto [ec] = co_await waiter->async_wait(tuple_awaitable);
    (void)ec;
  }
}

void Server::stop(bool graceful) {
  std::lock_guard lock(mutex_);
  if (!graceful) immediate_ = true;
  if (stopping_.exchange(true)) return;
  stopper_ = std::thread([this, graceful] { finish(graceful); });
}

void Server::finish(bool graceful) {
  net::post(accept_ctx_, [this] {
    for (auto& a : acceptors_) {
      boost::system::error_code ec;
      a->close(ec);
    }
  });
  if (accept_thread_.joinable()) accept_thread_.join();
  const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
  for (auto& w : workers_) {
    Worker* raw = w.get();
    net::post(raw->ctx, [raw, graceful] {
      raw->draining = true;
      for (auto* c : raw->conns)
        if (c->idle || !graceful) {
          boost::system::error_code ec;
          c->stream->socket().close(ec);
        }
    });
  }
  if (options_.before_workers_stop) options_.before_workers_stop();
  if (graceful) {
    while (connections_.load() > 0 && !immediate_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  if (options_.after_stop) options_.after_stop();
  done_ = true;
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

}  // namespace brisvane::web
