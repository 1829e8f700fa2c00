// Run-time accounting of schedule blocks: the day roll-over and the charging of a run's
// seconds to the block it belongs to (in memory only).
#pragma once

#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/task_scheduler.h"

#include <spdlog/logger.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::task_scheduler {

// What the accounting needs of a run record.
struct AccountedRun {
  std::string start_time;  // local "%Y-%m-%d %H:%M:%S"
  std::optional<std::string> schedule_id;
};

// Local wall-clock seconds between two "%Y-%m-%d %H:%M:%S" moments (64-bit, saturating); nullopt
// when `start` does not read.
std::optional<std::int64_t> local_seconds_between(const std::string& start, const LocalDateTime& now);

// Charges `run` to the device's blocks in `schedules`. Never waits for the schedule's lock:
// when it is held the call is skipped (logged). Log target brisvane::task_manager.
void accumulate_runtime(ScheduleMap& schedules, const std::string& device_id, const std::optional<AccountedRun>& run,
                        bool ended, const std::string& label, const std::string& reason, const LocalDateTime& now,
                        spdlog::logger& log);

}  // namespace brisvane::task_scheduler
