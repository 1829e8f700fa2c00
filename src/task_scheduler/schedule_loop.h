// The per-device scheduling loop: its pure pass decision, command pruning, and the backend
// through which it starts and stops tests, asks for the device's run, accounts and reads the clock.
#pragma once

#include "task_scheduler/task_scheduler.h"

#include <boost/asio/awaitable.hpp>

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::task_scheduler {

// What the loop does to the world; the real one calls the test start/stop cores and the registry.
class LoopBackend {
 public:
  virtual ~LoopBackend() = default;
  // `gate` holds the run's start back once the loop has been stopped (see StartGate).
  virtual net::awaitable<void> start_test(std::string device_id, std::string script_name, std::string schedule_id,
                                          StartGate gate) = 0;
  virtual net::awaitable<void> stop_test(std::string device_id) = 0;
  virtual RunState run_state(const std::string& device_id) = 0;
  // End of a pass: the device's run (or none) is charged with the reason "调度更新任务".
  virtual void account_pass(const std::string& device_id) = 0;
  virtual std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }
  // Wait between passes, drawn once per spawned loop: 30 to 35 s.
  virtual std::chrono::milliseconds draw_interval();
  // Pause between signalling a running loop and stopping its test on restart.
  virtual std::chrono::milliseconds restart_pause() { return std::chrono::milliseconds(100); }
};

// The real backend over the task registry (defined with the test-execution glue).
std::shared_ptr<LoopBackend> make_task_manager_backend(task_manager::SharedTaskManager tasks);

// A local wall-clock moment.
struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int64_t unix_secs = 0;
};
LocalDateTime to_local(std::chrono::system_clock::time_point t);
std::string format_local_date(const LocalDateTime& t);      // "%Y-%m-%d"
std::string format_local_datetime(const LocalDateTime& t);  // "%Y-%m-%d %H:%M:%S"
std::string format_time_of_day(const LocalDateTime& t);     // "HH:MM:SS.fffffffff" (fraction when present)

enum class PassAction { None, Start, Stop };

struct PassDecision {
  PassAction action = PassAction::None;
  std::string script_name;
  std::string schedule_id;
};

// The parts of a block's log lines that stay the same from pass to pass: its escaped id and
// script, its window read as minutes of the day and written as "HH:MM:00". Kept together with the
// four source fields they were made from, so that a changed block is noticed and redone.
struct BlockTexts {
  std::string schedule_id, script_name, start_time, end_time;  // the source values
  std::string id_text, script_text;
  std::optional<int> start, end;  // nullopt: does not read as "%H:%M"
  std::string start_text, end_text;

  bool made_from(const ScheduleConfig& block) const;
  void make(const ScheduleConfig& block);
};

// What one loop keeps between its passes: its copies of the device's blocks and commands (filled
// anew every pass, reusing the storage of the last one) and the texts of each block.
struct PassScratch {
  explicit PassScratch(const std::string& device_id);

  std::string dev;  // escaped device id
  std::vector<ScheduleConfig> blocks;
  std::vector<DeviceCommandBlock> commands;
  std::vector<BlockTexts> texts;  // one per element of `blocks`

  // Brings `texts` in line with `blocks`, redoing only the texts of changed blocks.
  void refresh_texts();
};

// One pass over the copied blocks (step "scan and decide"); logs as it goes. `run_state` is asked
// per examined block.
PassDecision decide_pass(const std::string& device_id, const std::vector<ScheduleConfig>& blocks,
                         const std::vector<DeviceCommandBlock>& commands, const LocalDateTime& now,
                         const std::function<RunState()>& run_state, spdlog::logger& log);
// The same over a loop's scratch: brings its texts in line with its blocks, then decides.
PassDecision decide_pass(PassScratch& scratch, const LocalDateTime& now, const std::function<RunState()>& run_state,
                         spdlog::logger& log);

// Drops older commands of the same `command` text and sets each kept command's status from `now`.
void refresh_commands(const std::string& device_id, std::vector<DeviceCommandBlock>& commands, UtcTime now,
                      spdlog::logger& log);

// Occupied whole minutes of a block today (saturating add of the two counters).
std::uint32_t occupied_minutes(const ScheduleConfig& block);

// The loop itself; runs until `stop` is signalled or a wait elapses with `running` false.
net::awaitable<void> schedule_loop(std::string device_id, std::shared_ptr<LoopBackend> backend,
                                   std::shared_ptr<ScheduleMap> schedules, std::shared_ptr<CommandMap> commands,
                                   std::shared_ptr<DeviceScheduleControl> control,
                                   std::shared_ptr<LoopStopSignal> stop, std::chrono::milliseconds interval);

}  // namespace brisvane::task_scheduler
