// Helpers shared by the arm files: the operation text of the running command and the adaptation of
// each unit's core outcome to the reply rules.
#pragma once

#include "mqtt_server/commands/commands.h"
#include "server_core/reply.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brisvane::mqtt_server::arms {

// The operation text of the running command, from its row of the command table (the command name
// when the arm runs outside the frame).
std::string_view operation_of(const MqttMessage& msg, const CommandContext& ctx);

// The reply rules with the operation text of the running command.
MqttResponse answer(const MqttMessage& msg, const CommandContext& ctx, const http_server::CoreReply& reply,
                    FailureData failure_data);

}  // namespace brisvane::mqtt_server::arms
