#include "http_server_units/auth/login_gate.h"

#include <algorithm>

namespace brisvane::http_server_units::auth {

net::awaitable<KeyedGate::Guard> KeyedGate::lock(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Guard guard;
  guard.permits_.reserve(keys.size());
  for (auto& key : keys) {
    FifoHandoff::Permit permit = co_await keys_.acquire(std::move(key));
    guard.permits_.push_back(std::move(permit));
  }
  co_return guard;
}

KeyedGate& login_gate() {
  static KeyedGate gate;
  return gate;
}

}  // namespace brisvane::http_server_units::auth
