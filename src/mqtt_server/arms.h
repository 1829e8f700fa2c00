// The arms of the command table (commands.cpp), one function per command name.
#pragma once

#include "mqtt_server/commands.h"

namespace brisvane::mqtt_server::arms {

net::awaitable<ArmResult> package_scripts(const MqttMessage& msg, const CommandContext& ctx);
net::awaitable<ArmResult> get_device_tasks(const MqttMessage& msg, const CommandContext& ctx);

}  // namespace brisvane::mqtt_server::arms
