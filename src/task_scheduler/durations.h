// Duration texts of schedule blocks: the load's reader of stored limits ("2h30m") and the
// writer of expected occupations ("1h30m").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::task_scheduler {

// A stored limit as the schedule loader reads it (pub_func::parse_duration_to_minutes): groups of
// digits each closed by "h" or "m", summed ("2h30m" is 150); nullopt when it does not read.
std::optional<std::uint32_t> stored_duration_minutes(std::string_view text);

// "45m", "2h", "1h30m".
std::string duration_text(std::int64_t minutes);

}  // namespace brisvane::task_scheduler
