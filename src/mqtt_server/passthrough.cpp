#include "mqtt_server/passthrough.h"

#include "logs/logs.h"

namespace brisvane::mqtt_server {

void publish_passthrough(const MqttPublishContext& ctx, std::string json_text) {
  std::optional<std::string> error;
  if (!ctx.client) {
    error = "no MQTT client";
  } else {
    error = ctx.client->publish(ctx.up_topic, std::move(json_text), 2, false);
  }
  if (error) logs::get("brisvane::mqtt_server")->error("MQTT透传发布失败: {}", logs::esc(*error));
}

}  // namespace brisvane::mqtt_server
