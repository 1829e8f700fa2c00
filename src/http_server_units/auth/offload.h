// Runs CPU-heavy password work on the blocking pool and resumes the caller on its own executor.
// The hand-over goes through a buffered channel so no capturing temporary sits in a co_await.
#pragma once

#include "pub_vars/runtime.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace brisvane::http_server_units::auth {

namespace net = boost::asio;

template <class F>
net::awaitable<std::invoke_result_t<F>> offload(F f) {
  using R = std::invoke_result_t<F>;
  struct State {
    explicit State(const net::any_io_executor& ex) : done(ex, 1) {}
    net::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  net::post(blocking_pool(), [state, f = std::move(f)]() mutable {
    try {
      state->value.emplace(f());
    } catch (...) {
      state->error = std::current_exception();
    }
    // Signalled on the caller's executor, so that the state (its channel belongs to the caller's
    // context) is never destroyed on this thread after that context is gone. The caller's context
    // counts this as work until the post has returned: it may otherwise finish with the caller and
    // be destroyed while this thread is still inside the post.
    auto caller = net::prefer(state->done.get_executor(), net::execution::outstanding_work.tracked);
    net::post(caller, [state = std::move(state)] { (void)state->done.try_send(boost::system::error_code{}); });
  });
  boost::system::error_code ec;
  co_await state->done.async_receive(net::redirect_error(net::use_awaitable, ec));
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

}  // namespace brisvane::http_server_units::auth
