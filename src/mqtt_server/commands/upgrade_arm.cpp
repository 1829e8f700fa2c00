// The "upgrade_inform" arm: answers at once and leaves the downloads to the upgrade worker.
#include "mqtt_server/commands/upgrade_arm.h"

#include "logs/logs.h"
#include "mqtt_server/upgrade/upgrade_task.h"

namespace brisvane::mqtt_server::arms {

net::awaitable<ArmResult> upgrade_inform(const MqttMessage& msg, const CommandContext&) {
  if (!upgrade::submit_upgrade(msg.data.value_or(nullptr)))
    logs::get("brisvane::mqtt_server")->warn("升级下载任务未运行，upgrade_inform的升级项未处理");
  co_return reply_to(msg, 0, "upgrade_inform接收成功，后台处理中");
}

}  // namespace brisvane::mqtt_server::arms
