#include "http_server_units/device/device_scan.h"

#include "http_server_units/auth/password.h"
#include "logs/logs.h"
#include "pub_func/command.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "server_core/device_scan_once.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace brisvane::http_server {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> logger() { return logs::get("brisvane::http_server"); }

constexpr const char* IP_PIPELINE = "ip addr show wlan0 | grep 'inet ' | awk '{print $2}' | cut -d'/' -f1";

ordered_json failure(std::string msg) {
  ordered_json out;
  out["msg"] = std::move(msg);
  out["ret"] = -1;
  return out;
}

// Device accounts need a stored password; without a configured one they get the hash of 32
// random bytes, which no login can match.
std::string unguessable_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0f]);
  }
  return out;
}

std::atomic<bool> NO_INIT_PASSWORD_WARNED{false};

struct Entry {
  std::string id;
  std::string status;
  std::string name;
  std::string ip;
  std::string caption;
};

}  // namespace

std::string trim_copy(std::string_view text) {
  constexpr std::string_view WS = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(WS);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(WS);
  return std::string(text.substr(begin, end - begin + 1));
}

net::awaitable<std::optional<std::string>> query_device_display_caption(db::DbPool pool, std::string device_id) {
  std::string sql = "SELECT displayCaption FROM phone_info WHERE deviceId = ? LIMIT 1";
  db::Params params{std::move(device_id)};
  auto result = co_await pool.query(std::move(sql), std::move(params));
  if (result.rows.empty()) co_return std::nullopt;
  co_return result.rows.front().raw(0);
}

net::awaitable<ordered_json> scan_devices_core(db::DbPool pool, ScanOptions options) {
  auto states = co_await mqtt_server::scan_connected_device_ids_once(options.adb_timeout);
  const auto timeout = options.adb_timeout;

  std::vector<Entry> entries;
  for (const auto& item : states) {
    const std::string serial = item.first;
    Entry e{serial, item.second, serial, "N/A", ""};
    if (e.status == "authorized") {
      // The blocking jobs capture only pointers into this frame, which outlives them: with GCC 12 a
      // callable holding strings corrupted memory on its way through run_blocking.
      const std::vector<std::string> name_argv{"adb", "-s", serial, "shell", "getprop", "persist.sys.device_name"};
      auto name_job = [argv = &name_argv, timeout] { return pub_func::run_command_blocking(*argv, timeout); };
      auto name = co_await run_blocking(std::move(name_job));
      if (!name.started) {
        logger()->error("执行adb getprop命令失败: {}", logs::esc(name.error));
        co_return failure("执行adb getprop命令失败: " + name.error);
      }
      if (!name.ok()) {
        std::string err = name.timed_out ? std::string("timeout") : mqtt_server::utf8_lossy(name.err);
        logger()->error("adb getprop命令执行失败，错误信息: {}", logs::esc(err));
        co_return failure("adb getprop命令执行失败: " + err);
      }
      e.name = trim_copy(mqtt_server::utf8_lossy(name.out));

      const std::vector<std::string> ip_argv{"adb", "-s", serial, "shell", IP_PIPELINE};
      auto ip_job = [argv = &ip_argv, timeout] { return pub_func::run_command_blocking(*argv, timeout); };
      auto ip = co_await run_blocking(std::move(ip_job));
      if (!ip.started) {
        logger()->error("执行adb shell命令获取IP地址失败: {}", logs::esc(ip.error));
        co_return failure("执行adb shell命令获取IP地址失败: " + ip.error);
      }
      if (ip.timed_out) logger()->warn("获取设备 {} 的IP地址失败: timeout", logs::esc(serial));
      e.ip = ip.ok() ? trim_copy(mqtt_server::utf8_lossy(ip.out)) : std::string("N/A");
    }
    std::string caption_error;
    try {
      auto caption = co_await query_device_display_caption(pool, serial);
      e.caption = caption.value_or("");
    } catch (const db::DbError& err) {
      caption_error = err.what();
    }
    if (!caption_error.empty()) logger()->error("Failed to get device display caption: {}", logs::esc(caption_error));
    entries.push_back(std::move(e));
  }

  std::optional<std::string> password_hash;
  if (!entries.empty()) {
    std::string initial = options.device_init_password
                              ? *options.device_init_password
                              : RUN_PARAMS().read([](const SRunParam& p) { return p.device_init_password; });
    if (initial.empty()) {
      if (!NO_INIT_PASSWORD_WARNED.exchange(true))
        logger()->warn("未配置 [misc] device_init_password，新设备账号不能用密码登录");
      initial = unguessable_secret();
    }
    std::string hash_error;
    try {
      auto hash_job = [plain = &initial] { return http_server_units::auth::hash_password(*plain); };
      password_hash = co_await run_blocking(std::move(hash_job));
    } catch (const std::exception& err) {
      hash_error = err.what();
    }
    if (!hash_error.empty()) logger()->error("设备初始密码处理失败: {}", logs::esc(hash_error));
  }

  ordered_json infos = ordered_json::array();
  for (const auto& e : entries) {
    std::string error;
    try {
      std::string sql =
          "INSERT INTO phone_info (deviceId, deviceSn, deviceName, ipAddress, props) VALUES (?, ?, ?, ?, NULL) "
          "ON DUPLICATE KEY UPDATE deviceName = VALUES(deviceName), ipAddress = VALUES(ipAddress)";
      db::Params params{e.id, e.id, e.name, e.ip};
      co_await pool.execute(std::move(sql), std::move(params));
    } catch (const db::DbError& err) {
      error = err.what();
    }
    if (!error.empty()) {
      logger()->error("Failed to insert device info into database: {}", logs::esc(error));
      co_return failure("设备信息插入数据库失败！");
    }
    try {
      if (!password_hash) throw std::runtime_error("no device password hash");
      std::string sql =
          "INSERT INTO users (userNo, userName, password, role) VALUES (?, ?, ?, ?) "
          "ON DUPLICATE KEY UPDATE userName = VALUES(userName)";
      db::Params params{e.id, e.id, *password_hash, std::string("1")};
      co_await pool.execute(std::move(sql), std::move(params));
    } catch (const std::exception& err) {
      error = err.what();
    }
    if (!error.empty()) {
      logger()->error("Failed to insert user info into database: {}", logs::esc(error));
      logger()->warn("设备用户信息插入数据库失败: {}", logs::esc(error));
    }
    ordered_json info;
    info["displayCaption"] = e.caption;
    info["id"] = e.id;
    info["ip"] = e.ip;
    info["name"] = e.name;
    info["status"] = e.status;
    infos.push_back(std::move(info));
  }

  ordered_json reply;
  reply["device_infos"] = std::move(infos);
  reply["msg"] = "设备扫描成功！";
  reply["ret"] = 0;
  co_return reply;
}

}  // namespace brisvane::http_server
