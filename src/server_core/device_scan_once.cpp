#include "server_core/device_scan_once.h"

#include "logs/logs.h"
#include "pub_func/command.h"
#include "pub_vars/runtime.h"
#include "web/utf8.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace brisvane::mqtt_server {

DeviceStates parse_device_states(std::string_view adb_output) {
  DeviceStates states;
  std::istringstream in{std::string(adb_output)};
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      first = false;
      continue;
    }
    std::istringstream words(line);
    std::string serial, state;
    if (!(words >> serial) || serial == "List") continue;
    if (!(words >> state)) continue;
    std::transform(state.begin(), state.end(), state.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (state == "device")
      state = "authorized";
    else if (state.find("unauthorized") != std::string::npos)
      state = "unauthorized";
    states[serial] = state;
  }
  return states;
}

net::awaitable<std::optional<DeviceStates>> scan_device_states(std::chrono::milliseconds timeout) {
  auto result = co_await run_blocking([timeout] {
    return pub_func::run_command_blocking({"adb", "devices"}, timeout);
  });
  if (!result.started || result.timed_out) {
    std::string error = result.started ? std::string("timeout") : result.error;
    logs::get("brisvane::mqtt_server")->error("执行adb devices命令失败: {}", logs::esc(error));
    co_return std::nullopt;
  }
  co_return parse_device_states(web::utf8_lossy(result.out));
}

net::awaitable<DeviceStates> scan_connected_device_ids_once(std::chrono::milliseconds timeout) {
  auto states = co_await scan_device_states(timeout);
  co_return states.value_or(DeviceStates{});
}

}  // namespace brisvane::mqtt_server
