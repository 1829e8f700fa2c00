// The registry of running script runs (one per device), the process's shared run-time state
// (WebSocket sessions, scheduler, database pool) and the process-wide child-process list.
#pragma once

#include "mysql_process/db.h"
#include "pub_func/session_registry.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brisvane::task_scheduler {
class TaskScheduler;
}

namespace brisvane::task_manager {

// The record of one run.
struct DeviceTaskInfo {
  std::string device_id;
  std::string script_path;
  std::optional<std::uint32_t> process_id;
  std::string schedule_sign_start_time;
  std::string start_time;
  std::optional<std::string> request_stop_time;
  std::optional<std::string> stop_time;
  std::int32_t execute_counter = 1;
  std::optional<std::string> schedule_id;
  // Unique per run task (0: registered by hand). Two run tasks that begin in the same second
  // share a sign; this tells them apart.
  std::uint64_t run_id = 0;

  // "DeviceTaskInfo { device_id: \"..\", ... }" with the nine fields in order (run_id is not shown).
  std::string debug() const;
};

// One element of the device-task lists: device_id, pid, scheduled, script_name, start_time.
nlohmann::ordered_json running_task_entry(const DeviceTaskInfo& info);

// The child process of one run task, shared by the run task (which reaps it) and the stops
// (which signal it). `mutex` is held while the child's tree is signalled and while it is reaped,
// so a stop never signals a pid that has already been reaped (and possibly reused).
struct LiveRun {
  std::uint64_t run_id = 0;
  std::mutex mutex;
  std::optional<std::uint32_t> pid;  // the current child (also its process group id)
  bool exited = true;                // the current child has ended (or none was started)
  // A stop is under way: the run task must not start its command again. A failed kill clears it.
  std::atomic<bool> stopping{false};
  // Stops of this run not yet finished (the registration removed, or the kill failed). A run task
  // that ends meanwhile leaves the registration to the stop.
  std::atomic<int> stops_under_way{0};
};

class MyTaskManager;
using SharedTaskManager = std::shared_ptr<MyTaskManager>;

class MyTaskManager {
 public:
  // `scheduler` is created by the caller (main, or a test) and held for the whole run.
  static SharedTaskManager create(std::shared_ptr<task_scheduler::TaskScheduler> scheduler);

  // The registry's own read-write lock. Every operation below needs only the shared side;
  // the exclusive side is taken at start-up to set db_pool.
  mutable std::shared_mutex rw_lock;

  // Set once at start-up, under the exclusive lock, before any server starts.
  std::optional<db::DbPool> db_pool;
  websocket_server::WsSessionRegistry ws_sessions;
  std::shared_ptr<task_scheduler::TaskScheduler> task_scheduler;

  // Replaces an entry the device already had (the old one does not go into the history).
  DeviceTaskInfo add_device_task(const std::string& device_id, const std::string& script_path,
                                 std::optional<std::uint32_t> process_id, std::optional<std::string> schedule_id,
                                 const std::string& schedule_sign_start_time, const std::string& start_time,
                                 std::uint64_t run_id = 0);

  // Without a sign: removes the device's entry. With a sign (and run id, when non-zero): removes it
  // only when it carries them. A removed record goes into the history.
  std::optional<DeviceTaskInfo> remove_device_task(const std::string& device_id,
                                                   const std::optional<std::string>& sign,
                                                   std::uint64_t run_id = 0);

  // (running, schedule id of the run).
  std::pair<bool, std::optional<std::string>> is_device_running(const std::string& device_id,
                                                                const std::optional<std::string>& sign,
                                                                std::uint64_t run_id = 0) const;

  std::optional<DeviceTaskInfo> find_device_task(const std::string& device_id) const;
  std::map<std::string, DeviceTaskInfo> snapshot_running_tasks() const;
  // The device-task list reply {count, msg, ret, tasks}, taken under the read lock; shared by HTTP and MQTT.
  nlohmann::ordered_json running_tasks_reply() const;
  std::size_t running_task_count() const;

  // The runs that left the registry, oldest first (at most 100).
  std::vector<std::pair<std::string, DeviceTaskInfo>> history_snapshot() const;

  // Run-time accounting of the scheduler (defined with the scheduler).
  void accumulate_task_runtime(const std::string& device_id, std::optional<DeviceTaskInfo> run, bool ended,
                               const std::string& tag, const std::string& reason);

  // Live run tasks by device, superseded ones included, so a stop of the device reaches them all.
  void register_live_run(const std::string& device_id, std::shared_ptr<LiveRun> run);
  void unregister_live_run(const std::string& device_id, std::uint64_t run_id);
  std::vector<std::shared_ptr<LiveRun>> live_runs(const std::string& device_id) const;

  static std::uint64_t next_run_id();

  static constexpr std::size_t HISTORY_LIMIT = 100;

 private:
  MyTaskManager() = default;

  mutable std::mutex tasks_mutex_;
  std::unordered_map<std::string, DeviceTaskInfo> running_tasks_;

  mutable std::shared_mutex history_mutex_;
  std::deque<std::pair<std::string, DeviceTaskInfo>> task_history_;

  mutable std::mutex live_mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<LiveRun>>> live_runs_;
};

// The process ids of the running script commands (CHILD_PROCESSES).
struct ChildProcessList {
  std::mutex mutex;
  std::vector<std::optional<std::uint32_t>> pids;
};
ChildProcessList& CHILD_PROCESSES();

// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_string();

}  // namespace brisvane::task_manager
