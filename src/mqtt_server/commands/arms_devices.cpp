// Arms of the device scan and the test runs.
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/arms.h"

#include "http_server_units/device/device_scan.h"
#include "pub_func/ws_records.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/test_run.h"

namespace brisvane::mqtt_server::arms {

net::awaitable<ArmResult> scan_devices(const MqttMessage& msg, const CommandContext& ctx) {
  nlohmann::ordered_json value = co_await http_server::scan_devices_core(ctx.pool);
  co_return answer(msg, by_ret(nlohmann::json(value)), FailureData::null);
}

net::awaitable<ArmResult> start_test(const MqttMessage& msg, const CommandContext& ctx) {
  auto device_id = text_param(msg, ParamSource::extra, "deviceId");
  auto script_name = text_param(msg, ParamSource::extra, "scriptName");
  auto result = co_await task_scheduler::handle_start_test_core(std::move(device_id), std::move(script_name),
                                                                std::nullopt, ctx.tasks);
  co_return answer(msg, result.success, std::move(result.value), FailureData::failure_object);
}

net::awaitable<ArmResult> stop_test(const MqttMessage& msg, const CommandContext& ctx) {
  auto device_id = text_param(msg, ParamSource::extra, "deviceId");
  if (!device_id) co_return reply_to(msg, -1, "缺少deviceId参数");
  if (device_id->empty()) {
    // The core reads an empty id as "every run"; over MQTT it names a device that has no run.
    nlohmann::json failure = {{"data", {{"failure", nlohmann::json::array({""})}, {"success", nlohmann::json::array()}}},
                              {"msg", "设备  不存在或未连接"},
                              {"ret", -1}};
    co_return answer(msg, false, std::move(failure), FailureData::failure_object);
  }
  auto result = co_await task_scheduler::handle_stop_test_core(std::move(*device_id), ctx.tasks);
  co_return answer(msg, result.success, std::move(result.value), FailureData::failure_object);
}

net::awaitable<ArmResult> test_inform_shutdown(const MqttMessage& msg, const CommandContext& ctx) {
  auto device_id = text_param(msg, ParamSource::extra, "device_id");
  auto pid = non_negative_int_param(msg, ParamSource::extra, "pid");
  if (!device_id || !pid) co_return reply_to(msg, -1, "缺少device_id或pid参数");
  bool delivered = co_await pub_func::inform_device_shutdown(std::move(*device_id), static_cast<std::uint32_t>(*pid),
                                                             ctx.pool, ctx.tasks->ws_sessions);
  std::string operation(operation_of(msg));
  if (delivered) co_return reply_to(msg, 0, operation + "成功");
  co_return reply_to(msg, -1, operation + "失败");
}

}  // namespace brisvane::mqtt_server::arms
