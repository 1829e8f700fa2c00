// Thread pools for blocking and database work, and the one way this service spawns coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace brisvane {

namespace net = boost::asio;

// Pool for blocking calls (child processes, archives, process-tree kill). Never blocks an io thread.
net::thread_pool& blocking_pool();
// Pool on which MySQL client calls run.
net::thread_pool& db_thread_pool();

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor. Exceptions propagate.
// GCC 12 destroys a lambda temporary inside a co_await expression twice, so the inner task is named
// first; callers likewise name their lambda before `co_await run_blocking(std::move(fn))`.
template <class F>
net::awaitable<std::invoke_result_t<F>> run_on(net::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto task = [f = std::move(f)]() mutable -> net::awaitable<void> {
      f();
      co_return;
    };
    co_await net::co_spawn(pool.get_executor(), std::move(task), net::use_awaitable);
  } else {
    auto task = [f = std::move(f)]() mutable -> net::awaitable<R> { co_return f(); };
    R result = co_await net::co_spawn(pool.get_executor(), std::move(task), net::use_awaitable);
    co_return result;
  }
}

template <class F>
net::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_on(blocking_pool(), std::move(f));
}

// An io_context of its own, run by a thread of its own until the process exits (never destroyed).
// An exception that escapes one of its handlers is logged (target brisvane, "own thread: a handler
// failed: ...") and the thread runs the next handlers on.
net::any_io_executor own_thread_executor();

// Spawns a detached coroutine; an escaping exception is logged with `name` (target brisvane).
void spawn(net::any_io_executor ex, std::string name, net::awaitable<void> aw);

}  // namespace brisvane
