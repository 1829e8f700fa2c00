#include "pub_vars/runtime.h"

#include "logs/logs.h"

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
