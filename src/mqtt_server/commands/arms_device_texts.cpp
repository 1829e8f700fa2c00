// Arms of the device tags and display captions.
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/arms.h"

#include "http_server_units/device/device_cores.h"

namespace brisvane::mqtt_server::arms {

namespace device = http_server_units::device;

net::awaitable<ArmResult> get_device_tags(const MqttMessage& msg, const CommandContext& ctx) {
  auto reply = co_await device::get_device_tags_core(ctx.pool, text_param(msg, ParamSource::extra, "deviceId"));
  co_return answer(msg, reply, FailureData::null);
}

net::awaitable<ArmResult> save_device_tags(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto device_id = text_param(msg, ParamSource::data, "deviceId");
  if (!device_id) co_return missing_param("deviceId");
  auto tags = text_param(msg, ParamSource::data, "tags");
  if (!tags) co_return missing_param("tags");
  auto reply = co_await device::save_device_tags_core(ctx.pool, std::move(*device_id), std::move(*tags));
  co_return answer(msg, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> delete_device_tags(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto device_id = text_param(msg, ParamSource::data, "deviceId");
  if (!device_id) co_return missing_param("deviceId");
  auto reply = co_await device::delete_device_tags_core(ctx.pool, std::move(*device_id));
  co_return answer(msg, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_device_display_caption(const MqttMessage& msg, const CommandContext& ctx) {
  auto reply = co_await device::get_device_display_caption_core(
      ctx.pool, text_param(msg, ParamSource::extra, "deviceId"), text_param(msg, ParamSource::extra, "active"));
  co_return answer(msg, reply, FailureData::null);
}

net::awaitable<ArmResult> save_device_display_caption(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto device_id = text_param(msg, ParamSource::data, "deviceId");
  if (!device_id) co_return missing_param("deviceId");
  auto caption = text_param(msg, ParamSource::data, "displayCaption");
  if (!caption) co_return missing_param("displayCaption");
  auto reply =
      co_await device::save_device_display_caption_core(ctx.pool, std::move(*device_id), std::move(*caption));
  co_return answer(msg, reply, FailureData::failure_object);
}

}  // namespace brisvane::mqtt_server::arms
