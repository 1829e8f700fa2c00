#include "mqtt_server/commands/arm_support.h"

#include "mqtt_server/commands/arms.h"

namespace brisvane::mqtt_server::arms {

std::string_view operation_of(const MqttMessage& msg, const CommandContext& ctx) {
  return ctx.entry ? ctx.entry->operation : std::string_view(msg.cmd);
}

MqttResponse answer(const MqttMessage& msg, const CommandContext& ctx, const http_server::CoreReply& reply,
                    FailureData failure_data) {
  return core_reply(msg, reply, operation_of(msg, ctx), failure_data);
}

std::optional<MqttResponse> refuse_mistyped_text(const MqttMessage& msg, std::string_view key) {
  const nlohmann::json* value = param_value(msg, ParamSource::data, key);
  if (value == nullptr || value->is_string()) return std::nullopt;
  return reply_to(msg, -1, "参数类型错误: " + std::string(key));
}

}  // namespace brisvane::mqtt_server::arms
