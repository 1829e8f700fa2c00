// The task scheduler's shared state (schedules, loop controls, commands) and its operations:
// loading the stored blocks, starting and stopping the per-device loops, status and commands.
#pragma once

#include "mysql_process/db.h"
#include "task_scheduler/concurrent_map.h"
#include "task_scheduler/schedule_records.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::task_manager {
class MyTaskManager;
using SharedTaskManager = std::shared_ptr<MyTaskManager>;
}  // namespace brisvane::task_manager

namespace brisvane::task_scheduler {

namespace net = boost::asio;

// A success value or a failure text.
template <class T>
class Outcome {
 public:
  Outcome() = default;  // a failure without text (for result slots that need a default)
  static Outcome success(T value) { return Outcome(std::move(value), {}); }
  static Outcome failure(std::string error) { return Outcome(std::nullopt, std::move(error)); }
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
  std::optional<T> value_;
  std::string error_;
};

// A device's loaded blocks: enabled at load, sorted by start time; `mutex` guards `configs`.
struct DeviceSchedule {
  explicit DeviceSchedule(std::vector<ScheduleConfig> blocks = {}) : configs(std::move(blocks)) {}
  mutable std::shared_mutex mutex;
  std::vector<ScheduleConfig> configs;
};

// The stop signal of one loop instance. signal() may be called from any thread; the wait runs on
// the instance's strand. A signal given while the loop is busy ends its next wait at once.
class LoopStopSignal : public std::enable_shared_from_this<LoopStopSignal> {
 public:
  explicit LoopStopSignal(net::any_io_executor executor);
  void signal();
  bool is_signalled() const { return signalled_.load(); }
  // True when the signal ended the wait (also when both were ready), false when `d` elapsed.
  net::awaitable<bool> wait_for(std::chrono::milliseconds d);
  const net::strand<net::any_io_executor>& strand() const { return strand_; }

 private:
  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;
  std::atomic<bool> signalled_{false};
};

// Control of a device's scheduling loop. `running`: the loop is wanted. notify() tells the loop
// instance registered last to end; each restart registers a new instance, so a restart always
// ends the old loop, never the new one.
class DeviceScheduleControl {
 public:
  std::atomic<bool> running{false};

  void notify();
  // Clears `running` and signals the current instance in one step; whether the loop was running.
  bool stop_loop();
  // Registers a new loop instance (its signal runs on a strand of `executor`).
  std::shared_ptr<LoopStopSignal> begin_loop(net::any_io_executor executor);
  std::shared_ptr<LoopStopSignal> current_loop() const;
  // Runs `act` when `loop` is still the current, unsignalled instance and the loop is wanted,
  // holding the lock that stop_loop() and notify() take: a stop that has returned is never
  // followed by `act`. `act` must be short and must not block.
  bool run_if_current(const std::shared_ptr<LoopStopSignal>& loop, const std::function<void()>& act);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<LoopStopSignal> current_;
};

using ScheduleMap = ConcurrentMap<std::shared_ptr<DeviceSchedule>>;
using ControlMap = ConcurrentMap<std::shared_ptr<DeviceScheduleControl>>;
using DeviceTagMap = ConcurrentMap<std::string>;
using CommandMap = ConcurrentMap<std::vector<DeviceCommandBlock>>;

// Whether a device has a registered run and that run's schedule id.
struct RunState {
  bool running = false;
  std::optional<std::string> schedule_id;
};

// Runs the step that starts a scheduled run (spawn and registration) if the loop that asked for the
// run has not been stopped meanwhile; false when it has (the step did not run). Empty: no loop.
using StartGate = std::function<bool(const std::function<void()>& step)>;

class LoopBackend;  // schedule_loop.h: start/stop/run-state/accounting/clock of the loops

class TaskScheduler : public std::enable_shared_from_this<TaskScheduler> {
 public:
  std::shared_ptr<ScheduleMap> schedules = std::make_shared<ScheduleMap>();
  std::shared_ptr<ControlMap> controls = std::make_shared<ControlMap>();
  std::shared_ptr<DeviceTagMap> device_tags = std::make_shared<DeviceTagMap>();  // not used here
  std::shared_ptr<CommandMap> commands = std::make_shared<CommandMap>();

  static std::shared_ptr<TaskScheduler> create() { return std::make_shared<TaskScheduler>(); }

  // Loads the stored blocks of all devices (nullopt) or of one; the number of changed blocks,
  // or the database error text.
  net::awaitable<Outcome<std::int32_t>> load_schedules(DbPool pool, std::optional<std::string> device_id);
  // Same with an injected "today" (local "%Y-%m-%d").
  net::awaitable<Outcome<std::int32_t>> load_schedules(DbPool pool, std::optional<std::string> device_id,
                                                       std::string today);

  // Starts (or restarts) the loops of all devices with a schedule, or of one; the loops run on the
  // caller's executor. Success "调度器启动成功", failure "没有找到需要启动的设备".
  net::awaitable<Outcome<std::string>> start(task_manager::SharedTaskManager tasks,
                                             std::optional<std::string> device_id);
  // `only_idle`: start only targets whose loop is not running, restart nothing.
  net::awaitable<Outcome<std::string>> start_with(std::shared_ptr<LoopBackend> backend,
                                                  std::optional<std::string> device_id, bool only_idle = false);

  // Ends loops, disables blocks in memory, stops the devices' tests; the disabled ids or a text.
  net::awaitable<Outcome<std::vector<std::string>>> stop(std::optional<std::string> device_id,
                                                         std::optional<std::string> schedule_id,
                                                         task_manager::SharedTaskManager tasks);
  net::awaitable<Outcome<std::vector<std::string>>> stop_with(std::shared_ptr<LoopBackend> backend,
                                                              std::optional<std::string> device_id,
                                                              std::optional<std::string> schedule_id);

  // Device status objects (never fails).
  net::awaitable<Outcome<std::vector<nlohmann::json>>> get_schedule_status(
      std::optional<std::string> device_id, std::optional<std::string> schedule_id,
      task_manager::SharedTaskManager tasks);
  net::awaitable<Outcome<std::vector<nlohmann::json>>> get_all_schedules_status(
      task_manager::SharedTaskManager tasks);
  std::vector<nlohmann::json> schedule_status_with(LoopBackend& backend, std::optional<std::string> device_id,
                                                   std::optional<std::string> schedule_id, bool all) const;

  // Appends a command to the device's list in one step; no de-duplication here.
  void append_device_command(std::string device_id, DeviceCommandBlock command);

  // Number of devices with a schedule (read by the run task's continuation test).
  std::size_t schedule_count() const { return schedules->size(); }
  // The device's `running` flag; nullopt when the device has no control.
  std::optional<bool> loop_running(const std::string& device_id) const;

  // The synchronous part of a load: reads the fetched rows and replaces the schedules.
  std::int32_t apply_loaded_rows(const db::QueryResult& result, const std::optional<std::string>& device_id,
                                 const std::string& today);

  static std::int32_t count_changed_schedules(const std::vector<ScheduleConfig>& old_blocks,
                                              const std::vector<ScheduleConfig>& new_blocks);
  static std::map<std::string, std::shared_ptr<DeviceSchedule>> filter_target_devices(
      const ScheduleMap& schedules, const std::optional<std::string>& device_id);
  static std::pair<bool, std::optional<DeviceCommandBlock>> check_schedule_skip_by_command(
      const std::vector<DeviceCommandBlock>& commands, const std::string& script_name);
};

using SharedTaskScheduler = std::shared_ptr<TaskScheduler>;

// Stable sort by start time of day ("%H:%M"); blocks whose start time does not read go last.
void sort_schedule_blocks(std::vector<ScheduleConfig>& blocks);

// Reads "%H:%M" (two-digit or one-digit fields, 00:00..23:59) as minutes of the day.
std::optional<int> parse_time_of_day(std::string_view text);

}  // namespace brisvane::task_scheduler
