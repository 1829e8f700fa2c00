// Automatic scheduling: lays a daily window out into time slots per device, fills the slots with
// the jobs' scripts by their time budgets, and stores each device's list as its schedule.
#pragma once

#include "http_server_units/schedule/schedule_requests.h"
#include "mysql_process/db.h"
#include "server_core/reply.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::schedule {

namespace net = boost::asio;

// "90", "90m", "+90m" give 90; "2h" 120 (saturating at the 32-bit limits); "-5m" -5; surrounding
// white space is ignored; "1h30m", "1.5h", "h" and "" give nothing.
std::optional<std::int32_t> parse_duration_minutes(std::string_view text);

// The `max_occupied` text stored with a generated block: kept when the schedule loader reads it as
// the same minutes, otherwise the minutes followed by "m" ("90" and "+90m" become "90m").
std::string loader_duration_form(const std::string& max_occupied);

struct Slot {
  int start = 0;  // minutes of the day
  int end = 0;
  bool operator==(const Slot&) const = default;
};

// Slots of one device from `start` to `end` (minutes of the day); the random change of each length
// is drawn from [min(lo, hi), max(lo, hi)] unless both are 0.
std::vector<Slot> generate_slots(int start, int end, std::int32_t slot_minutes, std::int32_t interval_minutes,
                                 std::int32_t lo, std::int32_t hi, std::mt19937_64& rng);

// The refusal message of a request, or nullopt when it is acceptable.
std::optional<std::string> validate_auto_request(const TaskSchedulerAutoSchedulingRequest& request);

// The generated lists, one per distinct device in first-seen order.
struct AutoPlan {
  std::vector<std::pair<std::string, nlohmann::json>> lists;
  bool any_block = false;
  const nlohmann::json& list_of(const std::string& device_id) const;
};

// Plans a validated request. `seed` gives one seed per device (its slots) and one for the assignment.
AutoPlan plan_auto_scheduling(const TaskSchedulerAutoSchedulingRequest& request,
                              const std::function<std::uint64_t()>& seed);

// props is VARCHAR(8192): the characters a list takes once the store has given each block its id.
std::size_t stored_length_with_ids(const nlohmann::json& list);
inline constexpr std::size_t PROPS_MAX_CHARS = 8192;

// The operation behind POST /task_scheduler/auto_scheduling and its MQTT command.
net::awaitable<http_server::CoreReply> task_scheduler_auto_scheduling_core(DbPool pool,
                                                                           TaskSchedulerAutoSchedulingRequest request);

}  // namespace brisvane::http_server_units::schedule
