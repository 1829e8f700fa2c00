// The outcome of a users/auth core operation, shared by the HTTP handlers and the MQTT commands.
#pragma once

#include <nlohmann/json.hpp>

namespace brisvane::http_server_units {

// `value` is a JSON object with keys in alphabetical order, holding at least `msg` and `ret`.
struct CoreResult {
  bool ok = false;
  nlohmann::json value;
};

}  // namespace brisvane::http_server_units
