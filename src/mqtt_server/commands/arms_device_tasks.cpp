// Arms of the task list and the script packaging.
#include "mqtt_server/commands/arms.h"

#include "task_manager/task_manager.h"


namespace brisvane::mqtt_server::arms {

net::awaitable<ArmResult> package_scripts(const MqttMessage& msg, const CommandContext&) {
  co_return reply_to(msg, 0, "打包脚本功能暂未实现");
}

net::awaitable<ArmResult> get_device_tasks(const MqttMessage& msg, const CommandContext& ctx) {
  // The reply's data lists its keys sorted at every level.
  co_return reply_to(msg, 0, "获取设备任务成功", nlohmann::json(ctx.tasks->running_tasks_reply()));
}

}  // namespace brisvane::mqtt_server::arms
