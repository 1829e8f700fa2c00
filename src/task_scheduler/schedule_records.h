// Records of the task scheduler: schedule blocks with their daily accounting, command blocks,
// the strict reader of the stored block list, the JSON reply form and the debug form of log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::task_scheduler {

// A block's accounting for one local day; lives in memory only.
struct Dynamic_Schedule_Data {
  std::optional<std::string> current_date;  // local "%Y-%m-%d"
  std::uint32_t task_occupied_secs = 0;
  std::optional<std::string> task_start_time;  // local "%Y-%m-%d %H:%M:%S"
  std::uint32_t schedule_occupied_secs = 0;
  std::uint32_t schedule_task_execute_counter = 0;

  bool operator==(const Dynamic_Schedule_Data&) const = default;
};

// One schedule block of a device (an element of phone_info.props).
struct ScheduleConfig {
  std::string schedule_id;
  std::string script_name;
  std::string start_time;  // "%H:%M", not checked when read
  std::string end_time;    // "%H:%M", not checked when read
  std::optional<Dynamic_Schedule_Data> dynamic_data;
  std::optional<std::string> max_occupied;
  std::optional<std::uint32_t> max_occupied_minutes;
  std::optional<std::string> expect_occupied;
  bool enabled = false;

  bool operator==(const ScheduleConfig&) const = default;
};

enum class CommandStatus { Pending, Running, Finished, Cancelled };

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A command registered for a device's loop; it suspends the blocks of its script while Running.
struct DeviceCommandBlock {
  std::string command;
  std::optional<std::string> script_name;
  UtcTime registered_time{};
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
  CommandStatus status = CommandStatus::Cancelled;

  bool operator==(const DeviceCommandBlock&) const = default;
};

// --- stored form -------------------------------------------------------------------------

// Reads a stored schedule: a JSON array of blocks (objects, or positional arrays of the nine
// values). Keys are exact, a key given twice or a value of another type makes the whole text
// unreadable; unknown keys are skipped. nullopt on any failure (no partial list).
std::optional<std::vector<ScheduleConfig>> read_schedule_configs(std::string_view json_text);

// Parses JSON text and rejects any object that holds a key twice. nullopt when unreadable.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// Reads one already-parsed element (object or positional array).
std::optional<ScheduleConfig> read_schedule_config(const nlohmann::json& element);
std::optional<Dynamic_Schedule_Data> read_dynamic_data(const nlohmann::json& element);

// --- JSON form (keys in alphabetical order) ----------------------------------------------

nlohmann::json to_json_value(const Dynamic_Schedule_Data& data);
nlohmann::json to_json_value(const ScheduleConfig& block);
nlohmann::json to_json_value(const DeviceCommandBlock& command);
std::string_view command_status_text(CommandStatus status);

// RFC 3339 in UTC ending in "Z"; fraction of 3, 6 or 9 digits only when the time has one.
std::string format_utc_time(UtcTime time);
// A whole-second UTC instant as UtcTime. Instants past UtcTime's range (after 2262-04-11) saturate at its
// end instead of wrapping into the past, so a far end date still lies in the future.
UtcTime to_utc_time(std::chrono::sys_seconds time);

// --- debug form (log lines) --------------------------------------------------------------

std::string debug_text(std::string_view text);  // quoted and escaped
std::string debug_form(const Dynamic_Schedule_Data& data);
std::string debug_form(const ScheduleConfig& block);
std::string debug_form(const std::vector<ScheduleConfig>& blocks);
std::string debug_form(const DeviceCommandBlock& command);
std::string debug_form(const std::optional<DeviceCommandBlock>& command);
std::string debug_form(const std::vector<DeviceCommandBlock>& commands);
std::string debug_form(const std::optional<std::string>& text);

}  // namespace brisvane::task_scheduler
