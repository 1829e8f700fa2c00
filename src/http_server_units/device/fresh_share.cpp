#include "http_server_units/device/fresh_share.h"

#include "pub_vars/runtime.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::device {

using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

struct FreshShare::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : done(ex, 1) {}
  Channel done;
  std::shared_ptr<const web::Response> reply;  // set before `done` is signalled
  std::exception_ptr error;
};

struct FreshShare::Flight {
  Produce produce;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

net::awaitable<web::Response> FreshShare::get(std::string key, Produce produce) {
  auto ex = co_await net::this_coro::executor;
  auto me = std::make_shared<Waiter>(ex);
  std::shared_ptr<Flight> start;
  {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[key];
    if (!slot.next) {
      slot.next = std::make_shared<Flight>();
      slot.next->produce = std::move(produce);
    }
    slot.next->waiters.push_back(me);
    if (!slot.running) {
      slot.running = true;
      start = std::exchange(slot.next, nullptr);
    }
  }
  if (start) spawn(ex, "shared listing " + key, run(key, std::move(start)));
  co_await me->done.async_receive(net::use_awaitable);
  if (me->error) std::rethrow_exception(me->error);
  co_return *me->reply;
}

net::awaitable<void> FreshShare::run(std::string key, std::shared_ptr<Flight> flight) {
  while (flight) {
    std::shared_ptr<const web::Response> reply;
    std::exception_ptr error;
    try {
      web::Response produced = co_await flight->produce();
      reply = std::make_shared<const web::Response>(std::move(produced));
    } catch (...) {
      error = std::current_exception();
    }
    for (auto& w : flight->waiters) {
      w->reply = reply;
      w->error = error;
      w->done.try_send(boost::system::error_code{});
    }
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key);
    flight = std::exchange(it->second.next, nullptr);
    if (!flight) slots_.erase(it);
  }
}

}  // namespace brisvane::http_server_units::device
