#include "mqtt_server/commands/arm_support.h"

#include "mqtt_server/commands/arms.h"

namespace brisvane::mqtt_server::arms {

std::string_view operation_of(const MqttMessage& msg) {
  const auto* entry = find_command(msg.cmd);
  return entry ? entry->operation : std::string_view(msg.cmd);
}

http_server::CoreReply by_ret(nlohmann::json value) {
  bool ok = false;
  if (value.is_object()) {
    auto it = value.find("ret");
    ok = it != value.end() && it->is_number_integer() && it->get<long long>() == 0;
  }
  return {ok, std::move(value)};
}

MqttResponse answer(const MqttMessage& msg, const http_server::CoreReply& reply, FailureData failure_data) {
  return core_reply(msg, reply, operation_of(msg), failure_data);
}

MqttResponse answer(const MqttMessage& msg, bool ok, nlohmann::json value, FailureData failure_data) {
  return answer(msg, http_server::CoreReply{ok, std::move(value)}, failure_data);
}

std::optional<MqttResponse> refuse_mistyped_text(const MqttMessage& msg, std::string_view key) {
  const nlohmann::json* value = param_value(msg, ParamSource::data, key);
  if (value == nullptr || value->is_string()) return std::nullopt;
  return reply_to(msg, -1, "参数类型错误: " + std::string(key));
}

}  // namespace brisvane::mqtt_server::arms
