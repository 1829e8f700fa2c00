// One listing of the attached devices through `adb devices`: serial → state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::mqtt_server {

namespace net = boost::asio;

// Serial → state ("authorized" for adb's "device", "unauthorized", else adb's word in lower case).
using DeviceStates = std::map<std::string, std::string>;

// The device table of an `adb devices` output (I/O free).
DeviceStates parse_device_states(std::string_view adb_output);

// Runs `adb devices` once (bounded by `timeout`); nullopt, with an error logged, when adb cannot be
// run or times out.
net::awaitable<std::optional<DeviceStates>> scan_device_states(
    std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Runs `adb devices` once (bounded by `timeout`). When adb cannot be run or times out, logs an
// error (target brisvane::mqtt_server) and returns an empty map. The exit status is not examined.
net::awaitable<DeviceStates> scan_connected_device_ids_once(
    std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Text decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brisvane::mqtt_server
