#include "server_core/device_lock.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

namespace brisvane::http_server {

using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

struct KeyedAsyncMutex::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : channel(ex, 1) {}
  Channel channel;
  bool granted = false;  // under KeyedAsyncMutex::mutex_
};

namespace {

// Leaves the queue when the waiting coroutine is destroyed before it got the key; when the key
// had already been handed to it, passes the key on.
struct QueueExit {
  std::function<void()> on_abandon;
  bool done = false;
  ~QueueExit() {
    if (!done) on_abandon();
  }
};

}  // namespace

net::awaitable<KeyedAsyncMutex::Guard> KeyedAsyncMutex::lock(std::string key) {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(key);
    if (inserted) co_return Guard(this, std::move(key));
    me = std::make_shared<Waiter>(ex);
    it->second.waiters.push_back(me);
  }
  QueueExit exit{[this, key, me] {
                   bool pass_on = false;
                   {
                     std::lock_guard lock(mutex_);
                     if (me->granted) {
                       pass_on = true;
                     } else if (auto it = entries_.find(key); it != entries_.end()) {
                       auto& q = it->second.waiters;
                       q.erase(std::remove(q.begin(), q.end(), me), q.end());
                     }
                   }
                   if (pass_on) unlock(key);
                 }};
  co_await me->channel.async_receive(net::use_awaitable);
  exit.done = true;
  co_return Guard(this, std::move(key));
}

void KeyedAsyncMutex::unlock(const std::string& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto& q = it->second.waiters;
    if (q.empty()) {
      entries_.erase(it);
      return;
    }
    next = std::move(q.front());
    q.pop_front();
    next->granted = true;
  }
  next->channel.try_send(boost::system::error_code{});
}

std::size_t KeyedAsyncMutex::held_keys() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace brisvane::http_server
