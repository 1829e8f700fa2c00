// The arm of "upgrade_inform" in the command table.
#pragma once

#include "mqtt_server/commands/commands.h"

namespace brisvane::mqtt_server::arms {

// Hands a copy of `data` (null when absent) to the upgrade worker and replies ret 0 at once,
// whatever `data` holds; never ends without a reply.
net::awaitable<ArmResult> upgrade_inform(const MqttMessage& msg, const CommandContext& ctx);

}  // namespace brisvane::mqtt_server::arms
