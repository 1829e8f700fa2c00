// The device scan: what adb sees now, written into phone_info and the device accounts in users.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace brisvane::http_server {

namespace net = boost::asio;

struct ScanOptions {
  // The bound of every adb call of the scan; an expired call counts as failed ("timeout").
  std::chrono::milliseconds adb_timeout = std::chrono::seconds(15);
  // The initial password of new device accounts; nullopt: the setting device_init_password.
  // Empty: new accounts get a password that nothing verifies against.
  std::optional<std::string> device_init_password;
};

// Success: {device_infos: [{displayCaption, id, ip, name, status}], msg, ret 0} (keys in this order);
// failure: {msg, ret -1}. Database errors become failures; nothing throws.
net::awaitable<nlohmann::ordered_json> scan_devices_core(db::DbPool pool, ScanOptions options = {});

// The stored displayCaption of one device (nullopt: no row or NULL). Throws db::DbError.
net::awaitable<std::optional<std::string>> query_device_display_caption(db::DbPool pool, std::string device_id);

// Trims ASCII white space at both ends.
std::string trim_copy(std::string_view text);

}  // namespace brisvane::http_server
