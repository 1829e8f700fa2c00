#include "server_core/device_scan_once.h"

#include "logs/logs.h"
#include "pub_func/command.h"
#include "pub_vars/runtime.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace brisvane::mqtt_server {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = 1;
    if (len > 0) {
      for (; j < len && i + j < s.size(); ++j) {
        auto cc = static_cast<unsigned char>(s[i + j]);
        bool ok = j == 1 ? (cc >= lo && cc <= hi) : (cc & 0xC0) == 0x80;
        if (!ok) break;
      }
    }
    if (len > 0 && j == len) {
      out.append(s.substr(i, len));
    } else {
      out += REPLACEMENT;  // one replacement per maximal invalid prefix
    }
    i += j;
  }
  return out;
}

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
  co_return parse_device_states(utf8_lossy(result.out));
}

net::awaitable<DeviceStates> scan_connected_device_ids_once(std::chrono::milliseconds timeout) {
  auto states = co_await scan_device_states(timeout);
  co_return states.value_or(DeviceStates{});
}

}  // namespace brisvane::mqtt_server
