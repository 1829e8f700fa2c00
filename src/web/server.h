// The listener and connections: an acceptor thread hands connections round-robin to one worker
// io_context per CPU, each with its own application instance; keep-alive, head and body time limits,
// per-route body limits, Expect: 100-continue, graceful and immediate stop; file bodies streamed in
// chunks read on a small pool of their own.
#pragma once

#include "web/router.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::web {

struct ServerOptions {
  int backlog = 1024;
  unsigned workers = 0;                      // 0: the CPUs available to the process
  std::chrono::milliseconds keep_alive{75'000};    // idle time between requests
  std::chrono::milliseconds head_timeout{60'000};  // time allowed for a request head
  std::chrono::milliseconds body_timeout{60'000};  // time allowed for a request body
  std::size_t header_limit = 16 * 1024;            // 431 beyond
  std::chrono::milliseconds shutdown_grace{30'000};
  unsigned file_threads = 4;                       // threads reading the chunks of file bodies
  // A handler exception (the request got 500), or one that ended a connection or an accept loop.
  std::function<void(std::string_view)> on_error;
  // Called on the stopping thread once nothing is accepted any more and the HTTP connections are
  // closing, while the workers still run: the place to finish what upgraded connections took on.
  std::function<void()> before_workers_stop;
  // Called on the stopping thread once the workers have stopped.
  std::function<void()> after_stop;
};

using AppFactory = std::function<std::shared_ptr<const App>()>;

class Server {
 public:
  Server(ServerOptions options, AppFactory factory);
  ~Server();  // stops at once and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves `host` and listens on every resolved address it can bind; the error of the last failed
  // address when none could be bound.
  boost::system::error_code bind(const std::string& host, std::uint16_t port);
  std::vector<net::ip::tcp::endpoint> local_endpoints() const;

  // Starts the workers and the acceptors; completes (on the caller's executor) when the server stopped.
  net::awaitable<void> run();

  // Thread-safe. Both: stop accepting, run `before_workers_stop`, stop the workers, run `after_stop`.
  // Graceful: requests under way finish (idle connections close at once), the workers stop when no
  // connection is left or the grace period is over. Immediate: every connection is closed at once.
  // The workers' contexts stay until the server is destroyed: work that was still suspended on them
  // (and what it waits for) is never run or destroyed before that.
  void stop(bool graceful);

  std::size_t open_connections() const { return connections_.load(); }

  struct Worker;

 private:
  void finish(bool graceful);
  net::awaitable<void> accept_loop(std::size_t acceptor_index);

  ServerOptions options_;
  AppFactory factory_;
  net::thread_pool file_pool_;
  net::io_context accept_ctx_;
  std::vector<std::unique_ptr<net::ip::tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::thread accept_thread_;
  std::thread stopper_;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> immediate_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> next_worker_{0};
  std::function<void()> wake_;  // completes run()
  bool started_ = false;
};

// The what() of an escaped exception, or "unknown exception".
std::string exception_text(const std::exception_ptr& e);

}  // namespace brisvane::web
