// The command table of the MQTT link and the dispatch frame every command passes through.
//
// Writing an arm (the handling of one command name):
//  - Write `net::awaitable<ArmResult> my_arm(const MqttMessage& msg, const CommandContext& ctx)` in an arm
//    file of this folder (declare it in arms.h) and add one row {name, operation text, arm} to the table
//    in commands.cpp. That row is the only registration: a name without a row is an unknown command.
//  - Parameters: text_param / flag_param / int_param / number_param of params.h, with ParamSource::extra
//    or ParamSource::data. An arm reading `data` starts with `if (auto e = require_data(msg)) co_return *e;`
//    and answers a missing required parameter with `co_return missing_param("deviceId");` (no reply).
//  - Replies: `reply_to(msg, ret, text, data)` keeps the request's cookie; an arm calling a core that
//    returns http_server::CoreReply answers with `core_reply(msg, reply, entry_operation, FailureData::...)`.
//  - The arm gets the pool, the task registry and the publisher from `ctx` (the publisher is null when the
//    frame runs without a link, as in tests).
//  - Arms run one at a time, in order of arrival, as coroutines on the command executor, which is apart
//    from the network loop: a long arm only delays the next command, never the keep-alives. Blocking work
//    (adb, files, archives) goes through run_blocking (pub_vars/runtime.h); never block the executor.
//  - An exception escaping an arm is logged by the frame and answered as the operation's failure.
#pragma once

#include "mqtt_server/commands/params.h"
#include "mqtt_server/message.h"
#include "mysql_process/db.h"
#include "pub_vars/mqtt_publish.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisvane::http_server {
struct CoreReply;
}

namespace brisvane::task_manager {
class MyTaskManager;
using SharedTaskManager = std::shared_ptr<MyTaskManager>;
}  // namespace brisvane::task_manager

namespace brisvane::mqtt_server {

namespace net = boost::asio;

struct CommandContext {
  db::DbPool pool;
  task_manager::SharedTaskManager tasks;
  std::shared_ptr<MqttPublisher> publisher;  // null without a link
};

// An arm's end without a reply: nothing is published and nothing is logged.
struct NoReply {
  std::string text;
};
using ArmResult = std::variant<MqttResponse, NoReply>;

using CommandArm = net::awaitable<ArmResult> (*)(const MqttMessage& msg, const CommandContext& ctx);

struct CommandEntry {
  std::string_view name;
  std::string_view operation;  // the operation text of the reply rules ("" for arms with own replies)
  CommandArm arm;
};

// The entry of a command name, matched byte for byte; nullptr when the name is unknown.
const CommandEntry* find_command(std::string_view name);

// "缺少data数据" when the message has no data.
std::optional<NoReply> require_data(const MqttMessage& msg);
// "缺少" + key + "参数".
NoReply missing_param(std::string_view key);

enum class FailureData { null, failure_object };

// The reply to a core's outcome: success → ret 0, operation + "成功", the whole success object;
// failure → the object's ret (low 32 bits of an integer, else -1), its msg (a text, else operation + "失败")
// and, per `failure_data`, null or the whole failure object. The cookie is the request's.
MqttResponse core_reply(const MqttMessage& msg, const http_server::CoreReply& reply, std::string_view operation,
                        FailureData failure_data);

// The frame: parse, log, match the name, run the arm. An unparsable payload is answered with ret -2,
// an unknown name with ret -1.
net::awaitable<ArmResult> handle_message_static(std::string_view payload, const CommandContext& ctx);

// The frame as reply bytes: nullopt when no reply is to be published. A reply longer than
// `max_reply_bytes` is replaced by ret -1 "响应数据过大" with the cookie kept.
net::awaitable<std::optional<std::string>> dispatch_payload(std::string payload, CommandContext ctx,
                                                            std::size_t max_reply_bytes = SIZE_MAX);

}  // namespace brisvane::mqtt_server
