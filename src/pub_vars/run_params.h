// The process-wide run parameters read from ./config.ini, and the process-wide flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace brisvane {

struct SRunParam {
  std::string airtest_path;
  std::string air_script_path;
  std::string air_log_path;
  std::string air_device_template;
  std::string stop_method = "inform";
  std::string my_id;  // filled with a stable host id when not configured
  std::string myname = "MacBookPro";
  std::string mqtt_server_addr = "127.0.0.1:1883";
  std::string mqtt_authorized_user;  // no built-in credentials: CONNECT carries none without a user
  std::string mqtt_authorized_passwd;  // installation default, see pub_vars::installation_defaults
  std::optional<std::string> mqtt_ssl_ca_file;
  std::optional<std::string> mqtt_ssl_cert_file;
  std::optional<std::string> mqtt_ssl_key_file;
  std::string mqtt_up_topic_template = "qorn/{}/up";
  std::string mqtt_down_topic_template = "qorn/{}/down";
  std::string mysql_db = "brisvane";
  std::string mysql_host = "localhost";
  std::string mysql_user = "root";
  std::string mysql_password;  // installation default
  std::string hostip = "127.0.0.1";
  std::optional<std::uint64_t> mqtt_keep_alive = 30;
  std::int32_t mysql_port = 31306;
  std::uint16_t hostport = 8080;
  bool air_script_path_was_empty = false;
  bool no_image = true;
  bool convert_profile_img = true;
  bool mqtt_use_ssl = false;
  bool mqtt_ssl_insecure = false;
  bool print_to_console = false;
  bool autostart = true;
  bool no_full_log = true;
  bool mqtt_clean_session = true;

  // Settings added on top of the classic file.
  std::string cors_allowed_origins;   // [tcp] cors_allowed_origins, comma-separated
  std::string device_init_password;   // [misc] device_init_password, may be stored encrypted
  // [depends] mqtt_adb_cmd_timeout: seconds an MQTT device shell command may run before it is killed.
  std::uint64_t mqtt_adb_cmd_timeout = 120;
  bool ws_require_auth = true;        // [tcp] ws_require_auth: false lets unauthorised sessions write
  // [upload]: caps of upload bodies and of unpacking, lifetime of /extract directories.
  std::uint64_t upload_max_body_bytes = 512ull << 20;      // max_body_bytes
  std::uint64_t upload_max_unpacked_bytes = 1ull << 30;    // max_unpacked_bytes
  std::uint64_t upload_max_entries = 10'000;               // max_entries
  std::uint64_t extract_dir_lifetime_secs = 3600;          // extract_dir_lifetime_secs
  // [upgrade] bounds of the upgrade downloads.
  std::uint64_t download_connect_timeout_secs = 30;
  std::uint64_t download_low_speed_bytes = 1024;  // abort below this many bytes per second ...
  std::uint64_t download_low_speed_secs = 60;     // ... kept up for this long
  std::uint64_t download_max_bytes = std::uint64_t{512} * 1024 * 1024;
  std::uint64_t download_progress_interval_ms = 5000;
  std::string download_ca_file;  // empty: the system's trust store

  SRunParam clone() const { return *this; }
};

// RUN_PARAMS: one record behind a read-write lock, alive until exit.
class RunParamsCell {
 public:
  SRunParam snapshot() const {
    std::shared_lock lock(mutex_);
    return value_.clone();
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const SRunParam&>(value_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  SRunParam value_;
};

RunParamsCell& RUN_PARAMS();

inline std::atomic<bool> GLOBAL_SHUTDOWN_REQUESTED{false};
inline std::atomic<bool> UPGRADE_COMPLETION_PENDING{false};
inline std::atomic<std::uint64_t> SERIAL_COUNTER{0};
inline std::atomic<bool> MQTT_CONNECTED{false};
inline std::atomic<bool> MQTT_SHUTDOWN_REQUESTED{false};
inline std::atomic<bool> DEVICE_SCANNER_STARTED{false};

inline constexpr const char* VERSION = "0.2.1";
inline constexpr const char* BUILD = "780";

}  // namespace brisvane
