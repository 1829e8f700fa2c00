// In-process serialisation of login attempts: one attempt at a time per account and per address,
// so that the lock-out check, the password check and the attempt record happen as one step.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brisvane::http_server_units::auth {

namespace net = boost::asio;

class KeyedGate {
 public:
  struct State;

  // Holds every key of one lock() call; releases them when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void release();

   private:
    friend class KeyedGate;
    std::shared_ptr<State> state_;
    std::vector<std::string> keys_;
  };

  KeyedGate();

  // Waits until every key is free, then holds them all. Keys are taken in sorted order, so two
  // callers sharing keys cannot deadlock. A waiter resumes on its own executor.
  net::awaitable<Guard> lock(std::vector<std::string> keys);

  // Number of keys held or waited for (tests).
  std::size_t active_keys() const;

 private:
  std::shared_ptr<State> state_;
};

// The gate of the HTTP login.
KeyedGate& login_gate();

}  // namespace brisvane::http_server_units::auth
