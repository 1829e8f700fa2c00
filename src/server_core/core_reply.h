// The outcome of a core operation, shared by the HTTP handlers, the MQTT commands and the scheduler.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace brisvane::http_server {

// A core's success or failure value, each a JSON object holding at least `msg` and `ret`.
struct CoreReply {
  bool ok = true;
  nlohmann::json value;

  static CoreReply success(nlohmann::json v) { return {true, std::move(v)}; }
  static CoreReply failure(nlohmann::json v) { return {false, std::move(v)}; }
  // {"msg": msg, "ret": 0} and {"msg": msg, "ret": -1}.
  static CoreReply success_msg(std::string msg) { return success({{"msg", std::move(msg)}, {"ret", 0}}); }
  static CoreReply failure_msg(std::string msg) { return failure({{"msg", std::move(msg)}, {"ret", -1}}); }
};

}  // namespace brisvane::http_server
