// In-process serialisation of login attempts: one attempt at a time per account and per address,
// so that the lock-out check, the password check and the attempt record happen as one step.
#pragma once

#include "pub_vars/handoff.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brisvane::http_server_units::auth {

namespace net = boost::asio;

class KeyedGate {
 public:
  // Holds every key of one lock() call; releases them when destroyed.
  class Guard {
   public:
    void release() { permits_.clear(); }

   private:
    friend class KeyedGate;
    std::vector<FifoHandoff::Permit> permits_;
  };

  // Waits until every key is free, then holds them all. Keys are taken in sorted order, so two
  // callers sharing keys cannot deadlock. Waiters of a key go in arrival order and resume on their
  // own executors.
  net::awaitable<Guard> lock(std::vector<std::string> keys);

  // Number of keys held or waited for (tests).
  std::size_t active_keys() const { return keys_.active_keys(); }

 private:
  FifoHandoff keys_{1};
};

// The gate of the HTTP login.
KeyedGate& login_gate();

}  // namespace brisvane::http_server_units::auth
