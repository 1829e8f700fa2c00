// The device shell command of the MQTT link: `adb -s SERIAL shell CMD` run as an argv (no shell on
// the host), bounded in time and in captured output, and its reply.
#pragma once

#include "pub_func/command.h"
#include "pub_vars/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brisvane::mqtt_server {

namespace net = boost::asio;

struct AdbShellRequest {
  std::string device_id;
  std::string shell_cmd;
};

// data.params.device_id and data.params.shell_cmd (texts). `data` null: the message had none.
// The error is the missing-parameter text ("缺少data字段", "缺少params字段", "缺少设备ID参数",
// "缺少shell命令参数"), for the first one missing in that order.
pub_vars::Result<AdbShellRequest> read_adb_shell_request(const nlohmann::json* data);

inline constexpr std::size_t ADB_SHELL_CAPTURE_LIMIT = 64 * 1024;

struct AdbShellLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::size_t capture_limit = ADB_SHELL_CAPTURE_LIMIT;  // bytes kept of each stream
  std::string program = "adb";                          // found through PATH
};

// The limits of the current settings (mqtt_adb_cmd_timeout), read under the run parameters' lock.
AdbShellLimits adb_shell_limits();

struct AdbShellReply {
  std::int32_t ret = 0;
  std::string msg;
  nlohmann::json data;  // the result object, or the start-failure object
};

// The reply to a finished (or killed) adb run. Pure.
AdbShellReply adb_shell_reply(const AdbShellRequest& request, const pub_func::CommandResult& run,
                              const AdbShellLimits& limits);

// Runs adb and builds the reply; logs the start and the end (target brisvane::mqtt_server).
// Blocks for up to limits.timeout: call it from the blocking pool.
AdbShellReply exec_adb_cmd_blocking(const AdbShellRequest& request, const AdbShellLimits& limits);

// The same on the blocking pool; the awaiting coroutine's executor stays free meanwhile.
net::awaitable<AdbShellReply> exec_adb_cmd(AdbShellRequest request, AdbShellLimits limits);

}  // namespace brisvane::mqtt_server
