// Arms of the task list and the script packaging.
#include "mqtt_server/arms.h"

#include "task_manager/task_manager.h"

#include <mutex>
#include <shared_mutex>

namespace brisvane::mqtt_server::arms {

net::awaitable<ArmResult> package_scripts(const MqttMessage& msg, const CommandContext&) {
  co_return reply_to(msg, 0, "打包脚本功能暂未实现");
}

net::awaitable<ArmResult> get_device_tasks(const MqttMessage& msg, const CommandContext& ctx) {
  std::map<std::string, task_manager::DeviceTaskInfo> snapshot;
  {
    std::shared_lock lock(ctx.tasks->rw_lock);
    snapshot = ctx.tasks->snapshot_running_tasks();
  }
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& [id, info] : snapshot) tasks.push_back(nlohmann::json(task_manager::running_task_entry(info)));
  nlohmann::json data = {{"count", tasks.size()}, {"msg", "成功"}, {"ret", 0}, {"tasks", std::move(tasks)}};
  co_return reply_to(msg, 0, "获取设备任务成功", std::move(data));
}

}  // namespace brisvane::mqtt_server::arms
