// The loops' backend over the task registry, and the registry's run-time accounting method.
#include "logs/logs.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/accounting.h"
#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/test_run.h"

#include <mutex>
#include <shared_mutex>

namespace brisvane::task_scheduler {

namespace {

class TaskManagerBackend final : public LoopBackend {
 public:
  explicit TaskManagerBackend(task_manager::SharedTaskManager tasks) : tasks_(std::move(tasks)) {}

  net::awaitable<void> start_test(std::string device_id, std::string script_name, std::string schedule_id,
                                  StartGate gate) override {
    auto reply = co_await handle_start_test_core(std::move(device_id), std::move(script_name), std::move(schedule_id),
                                                 tasks_, std::move(gate));
    (void)reply;
  }

  net::awaitable<void> stop_test(std::string device_id) override {
    auto reply = co_await handle_stop_test_core(std::move(device_id), tasks_);
    (void)reply;
  }

  RunState run_state(const std::string& device_id) override {
    std::shared_lock lock(tasks_->rw_lock);
    auto [running, schedule_id] = tasks_->is_device_running(device_id, std::nullopt);
    return RunState{running, std::move(schedule_id)};
  }

  void account_pass(const std::string& device_id) override {
    std::shared_lock lock(tasks_->rw_lock);
    auto run = tasks_->find_device_task(device_id);
    std::string label = run ? run->schedule_sign_start_time : std::string();
    tasks_->accumulate_task_runtime(device_id, std::move(run), false, label, "调度更新任务");
  }

 private:
  task_manager::SharedTaskManager tasks_;
};

}  // namespace

std::shared_ptr<LoopBackend> make_task_manager_backend(task_manager::SharedTaskManager tasks) {
  return std::make_shared<TaskManagerBackend>(std::move(tasks));
}

}  // namespace brisvane::task_scheduler

namespace brisvane::task_manager {

void MyTaskManager::accumulate_task_runtime(const std::string& device_id, std::optional<DeviceTaskInfo> run, bool ended,
                                            const std::string& tag, const std::string& reason) {
  static auto log = logs::get("brisvane::task_manager");
  auto scheduler = task_scheduler;
  if (!scheduler) return;
  std::optional<task_scheduler::AccountedRun> accounted;
  if (run) accounted = task_scheduler::AccountedRun{run->start_time, run->schedule_id};
  task_scheduler::accumulate_runtime(*scheduler->schedules, device_id, accounted, ended, tag, reason,
                                     task_scheduler::to_local(std::chrono::system_clock::now()), *log);
}

}  // namespace brisvane::task_manager
