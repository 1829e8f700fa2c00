// A counted right handed on in arrival order: at most `limit` holders of one key at a time, the
// others wait holding nothing and are woken in turn, each on its own executor. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brisvane {

namespace net = boost::asio;

// A key made of several parts, each preceded by its length: two lists of parts make one key only when
// they are the same parts, whatever characters the parts hold.
std::string handoff_key(std::initializer_list<std::string_view> parts);

class FifoHandoff {
  struct State;

 public:
  // `limit` of at least 1.
  explicit FifoHandoff(std::size_t limit);

  // One held right; the oldest waiter of its key takes it over when it is destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class FifoHandoff;
    Permit(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    void release();
    std::shared_ptr<State> state_;
    std::string key_;
  };

  // Resumes on the caller's executor once the right is the caller's. A waiter whose coroutine is
  // destroyed while it waits gives its turn on.
  net::awaitable<Permit> acquire(std::string key = {});

  // Holders and waiters of `key` (for tests and diagnostics).
  std::size_t held(const std::string& key = {}) const;
  std::size_t waiting(const std::string& key = {}) const;
  // Keys held or waited for.
  std::size_t active_keys() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane
