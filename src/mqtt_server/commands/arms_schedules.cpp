// Arms of the device schedule blocks (phone_info.props).
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/arms.h"

#include "server_core/device_schedules.h"

namespace brisvane::mqtt_server::arms {

net::awaitable<ArmResult> get_device_schedules(const MqttMessage& msg, const CommandContext& ctx) {
  auto device_id = text_param(msg, ParamSource::extra, "deviceId");
  auto schedule_id = text_param(msg, ParamSource::extra, "scheduleId");
  auto value = co_await http_server::get_device_schedules_core(ctx.pool, std::move(device_id), std::move(schedule_id));
  co_return answer(msg, by_ret(std::move(value)), FailureData::null);
}

net::awaitable<ArmResult> save_device_schedules(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto device_id = text_param(msg, ParamSource::data, "deviceId");
  if (!device_id) co_return missing_param("deviceId");
  auto schedule_id = text_param(msg, ParamSource::data, "scheduleId");
  const nlohmann::json* props = param_value(msg, ParamSource::data, "props");
  if (!props) co_return NoReply{"缺少props数据"};
  auto value = co_await http_server::save_device_schedules_core(ctx.pool, std::move(*device_id),
                                                                std::move(schedule_id), *props);
  co_return answer(msg, by_ret(std::move(value)), FailureData::failure_object);
}

net::awaitable<ArmResult> delete_device_schedules(const MqttMessage& msg, const CommandContext& ctx) {
  if (auto e = require_data(msg)) co_return *e;
  auto device_id = text_param(msg, ParamSource::data, "deviceId");
  if (!device_id) co_return missing_param("deviceId");
  // Read as absent, a mistyped scheduleId would delete every block of the device.
  if (auto refusal = refuse_mistyped_text(msg, "scheduleId")) co_return *refusal;
  auto schedule_id = text_param(msg, ParamSource::data, "scheduleId");
  auto value =
      co_await http_server::delete_device_schedules_core(ctx.pool, std::move(*device_id), std::move(schedule_id));
  co_return answer(msg, by_ret(std::move(value)), FailureData::failure_object);
}

}  // namespace brisvane::mqtt_server::arms
