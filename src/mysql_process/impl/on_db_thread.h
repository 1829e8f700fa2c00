// Runs a blocking call on the DB thread pool and resumes the awaiting coroutine on its own executor.
#pragma once

#include "pub_vars/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace brisvane::db::impl {

// Same contract as run_on(db_thread_pool(), f). Every closure is a named object before it meets a
// co_await: GCC 12 destroys a lambda temporary of a co_await expression twice.
template <class F>
net::awaitable<std::invoke_result_t<F>> on_db_thread(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto task = [f = std::move(f)]() mutable -> net::awaitable<void> {
      f();
      co_return;
    };
    co_await net::co_spawn(db_thread_pool().get_executor(), std::move(task), net::use_awaitable);
  } else {
    auto task = [f = std::move(f)]() mutable -> net::awaitable<R> { co_return f(); };
    R result = co_await net::co_spawn(db_thread_pool().get_executor(), std::move(task), net::use_awaitable);
    co_return result;
  }
}

}  // namespace brisvane::db::impl
