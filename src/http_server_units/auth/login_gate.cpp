#include "http_server_units/auth/login_gate.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace brisvane::http_server_units::auth {

namespace {

struct Waiter {
  explicit Waiter(const net::any_io_executor& ex) : wake(ex, 1) {}
  // Buffered and thread-safe: a wake-up sent before the waiter suspends is not lost.
  net::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // written under State::mutex
};

}  // namespace

struct KeyedGate::State {
  struct Slot {
    bool held = false;
    std::deque<std::weak_ptr<Waiter>> waiters;
  };
  mutable std::mutex mutex;
  std::unordered_map<std::string, Slot> slots;

  // Hands the key to the next live waiter, or frees it.
  void release(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = slots.find(key);
    if (it == slots.end()) return;
    auto& slot = it->second;
    while (!slot.waiters.empty()) {
      std::weak_ptr<Waiter> weak = slot.waiters.front();
      slot.waiters.pop_front();
      if (auto waiter = weak.lock()) {
        waiter->granted = true;
        (void)waiter->wake.try_send(boost::system::error_code{});
        return;
      }
    }
    slots.erase(it);
  }
};

KeyedGate::Guard::Guard(Guard&& other) noexcept
    : state_(std::move(other.state_)), keys_(std::move(other.keys_)) {
  other.keys_.clear();
}

KeyedGate::Guard& KeyedGate::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    keys_ = std::move(other.keys_);
    other.keys_.clear();
  }
  return *this;
}

KeyedGate::Guard::~Guard() { release(); }

void KeyedGate::Guard::release() {
  if (state_) {
    for (const auto& key : keys_) state_->release(key);
  }
  keys_.clear();
  state_.reset();
}

KeyedGate::KeyedGate() : state_(std::make_shared<State>()) {}

net::awaitable<KeyedGate::Guard> KeyedGate::lock(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Guard guard;
  guard.state_ = state_;
  auto ex = co_await net::this_coro::executor;
  for (const auto& key : keys) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      auto& slot = state_->slots[key];
      if (!slot.held) {
        slot.held = true;
      } else {
        waiter = std::make_shared<Waiter>(ex);
        slot.waiters.push_back(waiter);
      }
    }
    if (waiter) {
      struct HandBack {
        // A waiter destroyed after the grant (its coroutine torn down) passes the key on.
        std::shared_ptr<State> state;
        const std::string& key;
        std::shared_ptr<Waiter>& waiter;
        bool taken = false;
        ~HandBack() {
          if (taken) return;
          bool granted = false;
          {
            std::lock_guard lock(state->mutex);
            granted = waiter->granted;
          }
          if (granted) state->release(key);
        }
      } hand_back{state_, key, waiter};
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (waiter->granted) break;
        }
        boost::system::error_code ec;
        co_await waiter->wake.async_receive(net::redirect_error(net::use_awaitable, ec));
      }
      hand_back.taken = true;
    }
    guard.keys_.push_back(key);
  }
  co_return guard;
}

std::size_t KeyedGate::active_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.size();
}

KeyedGate& login_gate() {
  static KeyedGate gate;
  return gate;
}

}  // namespace brisvane::http_server_units::auth
