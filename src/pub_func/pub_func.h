// Shared helpers: tokens, script ids, directories, time-text conversion, adb output, the stop-method
// test, duration parsing, adb server reset and the clean-up of old login records.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mysql_process/db.h"

namespace brisvane::pub_func {

namespace net = boost::asio;

// "%Y-%m-%d %H:%M:%S"
inline constexpr const char* TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

// The outcome of a duration parser: the number, or the failure text.
struct ParsedDuration {
  std::optional<std::uint32_t> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

// SHA-256 of a user token as 64 lowercase hex digits: tokens are stored and compared only in this form.
std::string token_digest(std::string_view token);

// 32 characters from [A-Za-z0-9], each uniform, from the cryptographic generator.
std::string generate_user_token();
// MD5 of the text as 32 lowercase hex digits.
std::string generate_script_id(std::string_view text);

// The process's file mode creation mask, read from /proc/self/status ("Umask:") and never by
// umask(2), which would change it for every thread meanwhile; 0077 when it cannot be read.
unsigned current_umask();

// Success when anything exists at the path; otherwise creates it with its parents (0777 less umask).
std::error_code ensure_directory_exists(const std::filesystem::path& path);
// The working directory, or "." when it cannot be read or is not valid UTF-8.
std::string get_current_working_directory();

// A UTC+8 time text to UTC (8 hours earlier); a text that does not parse comes back unchanged.
std::string convert_east8_to_utc(std::string_view text);
// A local time text of the host's zone (TZ) to a UTC instant; none when it does not parse or the
// local time falls into a daylight-saving gap or overlap.
std::optional<std::chrono::sys_seconds> convert_str_to_utctime(std::string_view text);
// The host's local time of `now`, formatted with TIME_FORMAT.
std::string get_current_time_string(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The serials listed by `adb devices` (header skipped; lines holding "device" or "authorized").
std::vector<std::string> parse_adb_devices_output(std::string_view output);

// True when stop_method of RUN_PARAMS is exactly "inform".
bool is_inform_shutdown_method();

// "12h" / "3d" to hours.
ParsedDuration parse_duration_to_hours(std::string_view text);
// "2h30m", "45m", "3h" to minutes.
ParsedDuration parse_duration_to_minutes(std::string_view text);

// Runs `adb kill-server` (through PATH, with the adb time limit), ignoring its status and output.
// Returns the failure text when adb could not be run. Blocks: call from the blocking pool.
std::optional<std::string> reset_adb_server_blocking();
// The same on the blocking pool.
net::awaitable<std::optional<std::string>> reset_adb_server();

// Deletes login records older than 30 days (server clock); returns the affected rows.
// Throws db::DbError.
net::awaitable<std::uint64_t> clear_expired_login_session(db::DbPool pool);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace brisvane::pub_func
