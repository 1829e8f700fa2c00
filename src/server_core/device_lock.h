// An asynchronous mutex per key (a device id): coroutines on any executor queue for the key and
// are resumed one at a time in arrival order; a key's entry exists only while it is held.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brisvane::http_server {

namespace net = boost::asio;

class KeyedAsyncMutex {
  struct Waiter;
  struct Entry {
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(KeyedAsyncMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = std::move(other.key_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock(key_);
    }

   private:
    KeyedAsyncMutex* owner_ = nullptr;
    std::string key_;
  };

  // Waits until the key is free and holds it until the guard is destroyed. A waiter whose
  // coroutine is destroyed while queued leaves the queue (or passes the key on) safely.
  net::awaitable<Guard> lock(std::string key);

  // Number of keys currently held (for tests).
  std::size_t held_keys() const;

 private:
  void unlock(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace brisvane::http_server
