#include "pub_vars/handoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace brisvane {

namespace {

struct Waiter {
  explicit Waiter(const net::any_io_executor& ex) : wake(ex, 1) {}
  net::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // under the state's lock
};

}  // namespace

struct FifoHandoff::State {
  struct Entry {
    std::size_t held = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  explicit State(std::size_t l) : limit(std::max<std::size_t>(1, l)) {}

  // The right of a holder goes to the oldest waiter as it is, else back to the count.
  void release(const std::string& key) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(key);
      if (it == entries.end()) return;
      Entry& e = it->second;
      if (e.waiters.empty()) {
        if (--e.held == 0) entries.erase(it);
        return;
      }
      next = std::move(e.waiters.front());
      e.waiters.pop_front();
      next->granted = true;
    }
    next->wake.try_send(boost::system::error_code{});
  }

  // A waiter that will never resume: out of the queue, or its right passed on when it had one.
  void abandon(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!waiter->granted) {
        auto it = entries.find(key);
        if (it == entries.end()) return;
        auto& q = it->second.waiters;
        q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
        return;
      }
    }
    release(key);
  }

  const std::size_t limit;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

FifoHandoff::FifoHandoff(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

FifoHandoff::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), key_(std::move(other.key_)) {}

FifoHandoff::Permit& FifoHandoff::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

FifoHandoff::Permit::~Permit() { release(); }

void FifoHandoff::Permit::release() {
  if (auto state = std::move(state_)) state->release(key_);
}

net::awaitable<FifoHandoff::Permit> FifoHandoff::acquire(std::string key) {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    State::Entry& e = state_->entries[key];
    if (e.held < state_->limit) {
      ++e.held;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      e.waiters.push_back(waiter);
    }
  }
  if (waiter) {
    struct Abandon {
      State& state;
      const std::string& key;
      const std::shared_ptr<Waiter>& waiter;
      bool resumed = false;
      ~Abandon() {
        if (!resumed) state.abandon(key, waiter);
      }
    } abandon{*state_, key, waiter};
    auto [ec] = co_await waiter->wake.async_receive(net::as_tuple(net::use_awaitable));
    (void)ec;
    abandon.resumed = true;
  }
  co_return Permit(state_, std::move(key));
}

std::size_t FifoHandoff::held(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(key);
  return it == state_->entries.end() ? 0 : it->second.held;
}

std::size_t FifoHandoff::waiting(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(key);
  return it == state_->entries.end() ? 0 : it->second.waiters.size();
}

std::size_t FifoHandoff::active_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::string handoff_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view part : parts) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

}  // namespace brisvane
