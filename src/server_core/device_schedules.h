// Storage of each device's schedule blocks: the JSON array in phone_info.props, read, saved
// (array replace or object merge) and deleted. Saves and deletes of one device run one at a time.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisvane::http_server {

namespace net = boost::asio;

// Saves `props` for `device_id`: an array replaces the whole list, an object is one block merged
// by `schedule_id` (replaced in place when found, else appended). Result: a JSON value with
// `msg` and `ret` (0 ok, -1 failure). Never throws for database errors; they become failures.
net::awaitable<nlohmann::json> save_device_schedules_core(db::DbPool pool, std::string device_id,
                                                          std::optional<std::string> schedule_id,
                                                          nlohmann::json props);

// Reads the lists of one device (or of all devices when `device_id` is empty), optionally only the
// blocks with `schedule_id`. Result: `count`, `devices` [{deviceId, props}], `msg`, `ret`.
net::awaitable<nlohmann::json> get_device_schedules_core(db::DbPool pool,
                                                         std::optional<std::string> device_id,
                                                         std::optional<std::string> schedule_id);

// The reply of get_device_schedules_core as the JSON text it dumps to (sorted keys, invalid UTF-8
// replaced); `ok` false for a failure. Plain stored lists are written into the text without being
// parsed into values.
struct SchedulesText {
  bool ok = false;
  std::string text;
};
net::awaitable<SchedulesText> get_device_schedules_text(db::DbPool pool, std::optional<std::string> device_id,
                                                        std::optional<std::string> schedule_id);

// Removes every block with `schedule_id` (all blocks when it is empty) from one device's list.
net::awaitable<nlohmann::json> delete_device_schedules_core(db::DbPool pool, std::string device_id,
                                                            std::optional<std::string> schedule_id);

namespace schedules {

// A new block id: a random version-4 UUID as 32 lowercase hex digits without hyphens.
std::string new_schedule_id();

using IdSource = std::function<std::string()>;

// Compact JSON with sorted keys (the stored form); invalid UTF-8 is replaced, never thrown.
std::string stored_form(const nlohmann::json& value);

// The candidate text of a save before its checks: `props` (array or object) over the stored text.
std::string combine(const std::optional<std::string>& stored, const std::optional<std::string>& schedule_id,
                    const nlohmann::json& props);

// The checks of a save on the candidate text: ids filled in from `ids`, duplicates refused.
// Result: the final text, or the failure message.
struct Refusal {
  std::string msg;
};
std::variant<std::string, Refusal> finalize(const std::string& candidate, const IdSource& ids);

// The stored form of a JSON array text (what stored_form writes for its parse), written without
// building a value; nullopt outside a plain subset of texts (those are left to the parser).
std::optional<std::string> stored_form_text(std::string_view text);

// The blocks of a stored text as a list: nullopt when the text is not a JSON array.
std::optional<nlohmann::json> read_list(const std::optional<std::string>& stored);

}  // namespace schedules

}  // namespace brisvane::http_server
