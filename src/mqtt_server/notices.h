// The link's own notices on the up topic: upgrade completed, device changes.
#pragma once

#include "pub_vars/mqtt_publish.h"

#include <cstdint>
#include <string>

namespace brisvane::mqtt_server {

// {"cmd":"upgrade_completed","host_id":…,"timestamp":<s>,"version":…}
std::string upgrade_completed_notice(const std::string& host_id, std::int64_t unix_seconds);
// {"cmd":"device_change","device_id":…,"event_type":…,"status":…,"timestamp":<ms>}
std::string device_change_notice(const std::string& device_id, const std::string& event_type,
                                 const std::string& status, std::int64_t unix_millis);

// Publishes the upgrade-completed notice when UPGRADE_COMPLETION_PENDING is set, clearing it first,
// so a process sends it at most once.
void check_and_send_upgrade_completion_notification(MqttPublisher& client, const std::string& up_topic);

void send_device_change_notification_static(MqttPublisher& client, const std::string& topic,
                                            const std::string& event_type, const std::string& device_id,
                                            const std::string& status);

}  // namespace brisvane::mqtt_server
