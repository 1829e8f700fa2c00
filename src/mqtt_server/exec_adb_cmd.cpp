#include "mqtt_server/exec_adb_cmd.h"

#include "logs/logs.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "server_core/device_scan_once.h"

#include <fmt/format.h>

#include <cstring>

namespace brisvane::mqtt_server {

namespace {

auto logger() { return logs::get("brisvane::mqtt_server"); }

using Read = pub_vars::Result<AdbShellRequest>;

const std::string* text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Drops an incomplete UTF-8 sequence that the cut left at the end, so the kept text does not end in
// a replacement character that the device never sent.
std::string_view cut_at_sequence_start(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > back) return bytes.substr(0, n - back);
    break;
  }
  return bytes;
}

// The captured text of one stream; a cut stream ends with a note of how much was dropped.
std::string stream_text(const std::string& kept, std::size_t dropped, std::size_t limit) {
  if (dropped == 0) return utf8_lossy(kept);
  std::string text = utf8_lossy(cut_at_sequence_start(kept));
  text += fmt::format("\n[输出已截断: 仅保留前{}字节, 其后{}字节未保留]", limit, dropped);
  return text;
}

}  // namespace

Read read_adb_shell_request(const nlohmann::json* data) {
  if (data == nullptr || data->is_null()) return Read::fail("缺少data字段");
  if (!data->is_object() || !data->contains("params")) return Read::fail("缺少params字段");
  const auto& params = (*data)["params"];
  const std::string* device_id = text_at(params, "device_id");
  if (!device_id) return Read::fail("缺少设备ID参数");
  const std::string* shell_cmd = text_at(params, "shell_cmd");
  if (!shell_cmd) return Read::fail("缺少shell命令参数");
  return Read::ok(AdbShellRequest{*device_id, *shell_cmd});
}

AdbShellLimits adb_shell_limits() {
  auto secs = RUN_PARAMS().read([](const SRunParam& p) { return p.mqtt_adb_cmd_timeout; });
  AdbShellLimits limits;
  limits.timeout = std::chrono::seconds(secs);
  return limits;
}

AdbShellReply adb_shell_reply(const AdbShellRequest& request, const pub_func::CommandResult& run,
                              const AdbShellLimits& limits) {
  AdbShellReply reply;
  if (!run.started) {
    std::string error = run.spawn_errno != 0 ? std::string(std::strerror(run.spawn_errno)) : run.error;
    reply.ret = -1;
    reply.msg = "ADB命令执行失败: " + error;
    reply.data = {{"device_id", request.device_id}, {"error", error}, {"shell_cmd", request.shell_cmd}};
    return reply;
  }
  // A signal (the time limit's kill included) leaves no exit code.
  int exit_code = run.signal == 0 && !run.timed_out ? run.exit_code : -1;
  bool success = exit_code == 0;
  reply.data = {{"device_id", request.device_id},
                {"exit_code", exit_code},
                {"shell_cmd", request.shell_cmd},
                {"stderr", stream_text(run.err, run.err_dropped, limits.capture_limit)},
                {"stdout", stream_text(run.out, run.out_dropped, limits.capture_limit)},
                {"success", success}};
  if (run.out_dropped > 0) reply.data["stdout_truncated"] = true;
  if (run.err_dropped > 0) reply.data["stderr_truncated"] = true;
  if (run.timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(limits.timeout).count();
    reply.data["timed_out"] = true;
    reply.ret = -1;
    reply.msg = fmt::format("ADB命令执行超时: 超过{}秒未结束，已终止", secs);
    return reply;
  }
  reply.ret = success ? 0 : exit_code;
  reply.msg = success ? std::string("ADB命令执行成功") : fmt::format("ADB命令执行失败，退出码: {}", exit_code);
  return reply;
}

AdbShellReply exec_adb_cmd_blocking(const AdbShellRequest& request, const AdbShellLimits& limits) {
  // The command text may carry anything the cloud sends: only its size is logged.
  logger()->info("执行ADB命令: 设备={}, 命令长度={}字节", logs::esc(request.device_id), request.shell_cmd.size());
  const std::vector<std::string> argv{limits.program, "-s", request.device_id, "shell", request.shell_cmd};
  auto run = pub_func::run_command_blocking(argv, limits.timeout, limits.capture_limit);
  AdbShellReply reply = adb_shell_reply(request, run, limits);
  if (!run.started) {
    logger()->error("ADB命令执行失败: {}", logs::esc(reply.data.value("error", std::string())));
  } else if (run.timed_out) {
    logger()->warn("ADB命令执行超时: 超过{}毫秒，已终止其进程组", limits.timeout.count());
  } else {
    logger()->info("ADB命令执行完成: 退出码={}, 输出长度={}, 错误长度={}", reply.data["exit_code"].get<int>(),
                   reply.data["stdout"].get_ref<const std::string&>().size(),
                   reply.data["stderr"].get_ref<const std::string&>().size());
  }
  return reply;
}

net::awaitable<AdbShellReply> exec_adb_cmd(AdbShellRequest request, AdbShellLimits limits) {
  // The job holds pointers into this frame, which outlives it (GCC 12 mishandles callables that
  // carry strings through run_blocking).
  auto job = [req = &request, lim = &limits] { return exec_adb_cmd_blocking(*req, *lim); };
  AdbShellReply reply = co_await run_blocking(std::move(job));
  co_return reply;
}

}  // namespace brisvane::mqtt_server
