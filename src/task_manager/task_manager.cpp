#include "task_manager/task_manager.h"

#include "logs/logs.h"

#include <fmt/format.h>

#include <ctime>
#include <shared_mutex>

namespace brisvane::task_manager {

namespace {

auto log() { return logs::get("brisvane::task_manager"); }

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

std::string DeviceTaskInfo::debug() const {
  return fmt::format(
      "DeviceTaskInfo {{ device_id: \"{}\", script_path: \"{}\", process_id: {}, schedule_sign_start_time: \"{}\", "
      "start_time: \"{}\", request_stop_time: {}, stop_time: {}, execute_counter: {}, schedule_id: {} }}",
      device_id, script_path, process_id ? fmt::format("Some({})", *process_id) : std::string("None"),
      schedule_sign_start_time, start_time, debug_opt(request_stop_time), debug_opt(stop_time), execute_counter,
      debug_opt(schedule_id));
}

nlohmann::ordered_json running_task_entry(const DeviceTaskInfo& info) {
  nlohmann::ordered_json j;
  j["device_id"] = info.device_id;
  j["pid"] = info.process_id ? nlohmann::ordered_json(*info.process_id) : nlohmann::ordered_json(nullptr);
  j["scheduled"] = info.schedule_id.has_value();
  j["script_name"] = info.script_path;
  j["start_time"] = info.start_time;
  return j;
}

SharedTaskManager MyTaskManager::create(std::shared_ptr<task_scheduler::TaskScheduler> scheduler) {
  SharedTaskManager tm(new MyTaskManager());
  tm->task_scheduler = std::move(scheduler);
  return tm;
}

DeviceTaskInfo MyTaskManager::add_device_task(const std::string& device_id, const std::string& script_path,
                                              std::optional<std::uint32_t> process_id,
                                              std::optional<std::string> schedule_id,
                                              const std::string& schedule_sign_start_time,
                                              const std::string& start_time, std::uint64_t run_id) {
  DeviceTaskInfo info;
  info.device_id = device_id;
  info.script_path = script_path;
  info.process_id = process_id;
  info.schedule_sign_start_time = schedule_sign_start_time;
  info.start_time = start_time;
  info.execute_counter = 1;
  info.schedule_id = std::move(schedule_id);
  info.run_id = run_id;
  std::lock_guard lock(tasks_mutex_);
  running_tasks_.insert_or_assign(device_id, info);
  return info;
}

std::optional<DeviceTaskInfo> MyTaskManager::remove_device_task(const std::string& device_id,
                                                                const std::optional<std::string>& sign,
                                                                std::uint64_t run_id) {
  std::optional<DeviceTaskInfo> removed;
  {
    std::lock_guard lock(tasks_mutex_);
    auto it = running_tasks_.find(device_id);
    if (it == running_tasks_.end()) return std::nullopt;
    if (sign) {
      const auto& entry = it->second;
      if (entry.schedule_sign_start_time != *sign || (run_id != 0 && entry.run_id != run_id)) {
        log()->warn("设备任务的启动时间不匹配，无法移除(任务启动时间{}/请求移除的所在启动任务时间{})",
                    logs::esc(entry.schedule_sign_start_time), logs::esc(*sign));
        return std::nullopt;
      }
    }
    removed = std::move(it->second);
    running_tasks_.erase(it);
  }
  if (!sign) log()->info("设备任务移除成功(设备ID{})", logs::esc(device_id));
  bool trimmed = false;
  {
    std::unique_lock lock(history_mutex_);
    task_history_.emplace_back(device_id, *removed);
    if (task_history_.size() > HISTORY_LIMIT) {
      task_history_.pop_front();
      trimmed = true;
    }
  }
  if (trimmed) {
    log()->debug("设备任务历史记录已满，移除最老的任务");
  } else {
    log()->debug("设备任务历史记录新增任务(设备ID {}, 任务信息 {})", logs::esc(device_id),
                 logs::esc(removed->debug()));
  }
  return removed;
}

std::pair<bool, std::optional<std::string>> MyTaskManager::is_device_running(const std::string& device_id,
                                                                             const std::optional<std::string>& sign,
                                                                             std::uint64_t run_id) const {
  std::lock_guard lock(tasks_mutex_);
  auto it = running_tasks_.find(device_id);
  if (it == running_tasks_.end()) return {false, std::nullopt};
  if (sign && (it->second.schedule_sign_start_time != *sign || (run_id != 0 && it->second.run_id != run_id))) {
    return {false, std::nullopt};
  }
  return {true, it->second.schedule_id};
}

std::optional<DeviceTaskInfo> MyTaskManager::find_device_task(const std::string& device_id) const {
  std::lock_guard lock(tasks_mutex_);
  auto it = running_tasks_.find(device_id);
  if (it == running_tasks_.end()) return std::nullopt;
  return it->second;
}

nlohmann::ordered_json MyTaskManager::running_tasks_reply() const {
  std::map<std::string, DeviceTaskInfo> snapshot;
  {
    std::shared_lock lock(rw_lock);
    snapshot = snapshot_running_tasks();
  }
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
  for (const auto& [id, info] : snapshot) tasks.push_back(running_task_entry(info));
  nlohmann::ordered_json body;
  body["count"] = tasks.size();
  body["msg"] = "成功";
  body["ret"] = 0;
  body["tasks"] = std::move(tasks);
  return body;
}

std::map<std::string, DeviceTaskInfo> MyTaskManager::snapshot_running_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return {running_tasks_.begin(), running_tasks_.end()};
}

std::size_t MyTaskManager::running_task_count() const {
  std::lock_guard lock(tasks_mutex_);
  return running_tasks_.size();
}

std::vector<std::pair<std::string, DeviceTaskInfo>> MyTaskManager::history_snapshot() const {
  std::shared_lock lock(history_mutex_);
  return {task_history_.begin(), task_history_.end()};
}

void MyTaskManager::register_live_run(const std::string& device_id, std::shared_ptr<LiveRun> run) {
  std::lock_guard lock(live_mutex_);
  live_runs_[device_id].push_back(std::move(run));
}

void MyTaskManager::unregister_live_run(const std::string& device_id, std::uint64_t run_id) {
  std::lock_guard lock(live_mutex_);
  auto it = live_runs_.find(device_id);
  if (it == live_runs_.end()) return;
  std::erase_if(it->second, [&](const auto& r) { return r->run_id == run_id; });
  if (it->second.empty()) live_runs_.erase(it);
}

std::vector<std::shared_ptr<LiveRun>> MyTaskManager::live_runs(const std::string& device_id) const {
  std::lock_guard lock(live_mutex_);
  auto it = live_runs_.find(device_id);
  if (it == live_runs_.end()) return {};
  return it->second;
}

std::uint64_t MyTaskManager::next_run_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

ChildProcessList& CHILD_PROCESSES() {
  static ChildProcessList* list = new ChildProcessList();  // used until exit, also by the Ctrl-C thread
  return *list;
}

std::string local_time_string() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace brisvane::task_manager
