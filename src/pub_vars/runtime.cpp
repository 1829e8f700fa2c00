#include "pub_vars/runtime.h"

#include "logs/logs.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

namespace brisvane {

net::thread_pool& blocking_pool() {
  static net::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

net::thread_pool& db_thread_pool() {
  static net::thread_pool pool(16);
  return pool;
}

net::any_io_executor own_thread_executor() {
  auto* io = new net::io_context(1);
  auto* keep = new net::executor_work_guard<net::io_context::executor_type>(io->get_executor());
  (void)keep;
  std::thread([io] {
    // Others wait on what this thread runs: a handler that fails is logged, and the rest runs on.
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        logs::get("brisvane")->error("own thread: a handler failed: {}", logs::esc(e.what()));
      } catch (...) {
        logs::get("brisvane")->error("own thread: a handler failed: unknown exception");
      }
    }
  }).detach();
  return io->get_executor();
}

void spawn(net::any_io_executor ex, std::string name, net::awaitable<void> aw) {
  net::co_spawn(std::move(ex), std::move(aw), [name = std::move(name)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      logs::get("brisvane")->error("task {} failed: {}", logs::esc(name), logs::esc(e.what()));
    } catch (...) {
      logs::get("brisvane")->error("task {} failed: unknown exception", logs::esc(name));
    }
  });
}

}  // namespace brisvane
