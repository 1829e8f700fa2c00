#include "task_scheduler/durations.h"

#include "pub_func/pub_func.h"

namespace brisvane::task_scheduler {

std::optional<std::uint32_t> stored_duration_minutes(std::string_view text) {
  return pub_func::parse_duration_to_minutes(text).value;
}

std::string duration_text(std::int64_t minutes) {
  if (minutes < 60) return std::to_string(minutes) + "m";
  std::int64_t h = minutes / 60;
  std::int64_t r = minutes % 60;
  if (r == 0) return std::to_string(h) + "h";
  return std::to_string(h) + "h" + std::to_string(r) + "m";
}

}  // namespace brisvane::task_scheduler
