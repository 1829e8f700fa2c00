#include "mqtt_server/notices.h"

#include "logs/logs.h"
#include "pub_vars/run_params.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace brisvane::mqtt_server {
namespace {

auto logger() { return logs::get("brisvane::mqtt_server"); }

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string upgrade_completed_notice(const std::string& host_id, std::int64_t unix_seconds) {
  return dump({{"cmd", "upgrade_completed"}, {"host_id", host_id}, {"timestamp", unix_seconds}, {"version", VERSION}});
}

std::string device_change_notice(const std::string& device_id, const std::string& event_type,
                                 const std::string& status, std::int64_t unix_millis) {
  return dump({{"cmd", "device_change"},
               {"device_id", device_id},
               {"event_type", event_type},
               {"status", status},
               {"timestamp", unix_millis}});
}

void check_and_send_upgrade_completion_notification(MqttPublisher& client, const std::string& up_topic) {
  if (!UPGRADE_COMPLETION_PENDING.exchange(false)) return;
  logger()->info("检测到升级完成标志，准备发送升级完成通知");
  auto host_id = RUN_PARAMS().read([](const SRunParam& p) { return p.my_id; });
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto text = upgrade_completed_notice(host_id, now.count());
  if (auto error = client.publish(up_topic, text, 2, false)) {
    logger()->error("发送升级完成通知失败: {}", logs::esc(*error));
    return;
  }
  logger()->info("升级完成通知已通过MQTT发送: {}", logs::esc(text));
}

void send_device_change_notification_static(MqttPublisher& client, const std::string& topic,
                                            const std::string& event_type, const std::string& device_id,
                                            const std::string& status) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto text = device_change_notice(device_id, event_type, status, now.count());
  if (auto error = client.publish(topic, text, 2, false)) {
    logger()->error("发送设备变动通知失败: {}", logs::esc(*error));
    return;
  }
  logger()->info("已发送设备变动通知: {}", logs::esc(text));
}

}  // namespace brisvane::mqtt_server
