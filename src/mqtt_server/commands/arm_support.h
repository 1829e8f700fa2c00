// Helpers shared by the arm files: the operation text of the running command and the adaptation of
// each unit's core outcome to the reply rules.
#pragma once

#include "mqtt_server/commands/commands.h"
#include "server_core/reply.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brisvane::mqtt_server::arms {

// The operation text of the message's command, from its row of the command table.
std::string_view operation_of(const MqttMessage& msg);

// A core that answers one JSON value whose `ret` 0 marks its success side.
http_server::CoreReply by_ret(nlohmann::json value);

// The reply rules with the operation text of the message's command.
MqttResponse answer(const MqttMessage& msg, const http_server::CoreReply& reply, FailureData failure_data);
MqttResponse answer(const MqttMessage& msg, bool ok, nlohmann::json value, FailureData failure_data);

}  // namespace brisvane::mqtt_server::arms
