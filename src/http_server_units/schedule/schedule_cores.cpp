#include "http_server_units/schedule/schedule_cores.h"

#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "task_manager/task_manager.h"

#include <mutex>
#include <shared_mutex>

namespace brisvane::http_server_units::schedule {

using nlohmann::json;
namespace ts = task_scheduler;

namespace {

std::shared_ptr<spdlog::logger> unit_log() {
  static auto log = logs::get("brisvane::http_server_units::schedule");
  return log;
}

json reply(int ret, std::string msg) {
  json j = json::object();
  j["msg"] = std::move(msg);
  j["ret"] = ret;
  return j;
}

}  // namespace

std::shared_ptr<ts::TaskScheduler> scheduler_of(const task_manager::SharedTaskManager& tasks) {
  std::shared_lock lock(tasks->rw_lock);
  return tasks->task_scheduler;
}

// --- start -------------------------------------------------------------------------------

net::awaitable<CoreReply> task_scheduler_start_core(TaskSchedulerRequest request, DbPool pool,
                                                    task_manager::SharedTaskManager tasks) {
  auto scheduler = scheduler_of(tasks);
  auto backend = ts::make_task_manager_backend(tasks);
  co_return co_await task_scheduler_start_core_with(std::move(request), std::move(pool), std::move(scheduler),
                                                    std::move(backend));
}

net::awaitable<CoreReply> task_scheduler_start_core_with(TaskSchedulerRequest request, DbPool pool,
                                                         std::shared_ptr<ts::TaskScheduler> scheduler,
                                                         std::shared_ptr<ts::LoopBackend> backend) {
  auto log = unit_log();
  auto loaded = co_await scheduler->load_schedules(std::move(pool), request.device_id);
  if (!loaded.ok()) {
    log->error("Failed to load schedules: {}", logs::esc(loaded.error()));
    co_return CoreReply::failure(reply(-1, "加载调度任务失败: " + loaded.error()));
  }
  const std::int32_t changed = loaded.value();
  if (changed == 0) {
    // Nothing changed: still start the targets whose loop is not running (none is restarted).
    auto idle = co_await scheduler->start_with(backend, request.device_id, true);
    (void)idle;
    co_return CoreReply::success(reply(0, "调度任务未发生变化，均已启动"));
  }

  auto statuses = scheduler->schedule_status_with(*backend, request.device_id, request.schedule_id,
                                                  !request.device_id.has_value());
  std::string summary;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const auto& s = statuses[i];
    std::string id = s.contains("device_id") && s["device_id"].is_string() ? s["device_id"].get<std::string>() : "";
    std::size_t n = s.contains("schedules") && s["schedules"].is_array() ? s["schedules"].size() : 0;
    if (i) summary += "; ";
    summary += "设备 " + id + " 有 " + std::to_string(n) + " 个计划";
  }

  auto started = co_await scheduler->start_with(backend, request.device_id, false);
  if (!started.ok()) co_return CoreReply::failure(reply(-1, "启动调度任务失败: " + started.error()));
  co_return CoreReply::success(
      reply(0, "调度任务已启动，共更新 " + std::to_string(changed) + " 个计划块。" + summary));
}

// --- stop --------------------------------------------------------------------------------

net::awaitable<CoreReply> task_scheduler_stop_core(std::optional<std::string> device_id,
                                                   std::optional<std::string> schedule_id,
                                                   task_manager::SharedTaskManager tasks) {
  auto scheduler = scheduler_of(tasks);
  auto backend = ts::make_task_manager_backend(tasks);
  co_return co_await task_scheduler_stop_core_with(std::move(device_id), std::move(schedule_id), std::move(scheduler),
                                                   std::move(backend));
}

net::awaitable<CoreReply> task_scheduler_stop_core_with(std::optional<std::string> device_id,
                                                        std::optional<std::string> schedule_id,
                                                        std::shared_ptr<ts::TaskScheduler> scheduler,
                                                        std::shared_ptr<ts::LoopBackend> backend) {
  auto log = unit_log();
  if (!device_id) {
    log->debug("Stopping all schedules");
    auto r = co_await scheduler->stop_with(backend, std::nullopt, std::move(schedule_id));
    if (r.ok()) co_return CoreReply::success(reply(0, "所有任务已停止"));
    log->error("Failed to stop all schedules: {}", logs::esc(r.error()));
    co_return CoreReply::failure(reply(-1, "停止所有调度任务失败: " + r.error()));
  }
  const std::string id = *device_id;
  log->debug("Stopping schedule for device {}", logs::esc(id));
  auto r = co_await scheduler->stop_with(backend, device_id, std::move(schedule_id));
  if (r.ok()) co_return CoreReply::success(reply(0, "设备 " + id + " 的任务已停止"));
  log->error("Failed to stop schedule for device {}: {}", logs::esc(id), logs::esc(r.error()));
  co_return CoreReply::failure(reply(-1, "停止调度任务失败: " + r.error()));
}

// --- query -------------------------------------------------------------------------------

net::awaitable<CoreReply> task_scheduler_query_core(std::optional<std::string> device_id,
                                                    std::optional<std::string> schedule_id,
                                                    task_manager::SharedTaskManager tasks) {
  auto scheduler = scheduler_of(tasks);
  auto backend = ts::make_task_manager_backend(tasks);
  co_return task_scheduler_query_core_with(std::move(device_id), std::move(schedule_id), *scheduler, *backend);
}

CoreReply task_scheduler_query_core_with(std::optional<std::string> device_id, std::optional<std::string> schedule_id,
                                         const ts::TaskScheduler& scheduler, ts::LoopBackend& backend) {
  const bool all = !device_id.has_value();
  auto list = scheduler.schedule_status_with(backend, std::move(device_id), std::move(schedule_id), all);
  json data = json::object();
  data["count"] = list.size();
  data["schedules"] = json(std::move(list));
  json value = reply(0, "查询成功");
  value["data"] = std::move(data);
  return CoreReply::success(std::move(value));
}

// --- cmd ---------------------------------------------------------------------------------

std::optional<ts::UtcTime> local_text_to_utc(const std::string& text) {
  auto t = pub_func::convert_str_to_utctime(text);
  if (!t) return std::nullopt;
  return ts::to_utc_time(*t);
}

ts::DeviceCommandBlock build_command(const std::string& request_type, std::optional<std::string> script_name,
                                     std::optional<ts::UtcTime> end_time, ts::UtcTime registered_time) {
  ts::DeviceCommandBlock c;
  c.command = request_type;
  c.script_name = std::move(script_name);
  c.registered_time = registered_time;
  c.end_time = end_time;
  c.status = end_time && *end_time > registered_time ? ts::CommandStatus::Running : ts::CommandStatus::Cancelled;
  return c;
}

net::awaitable<CoreReply> task_scheduler_cmd_core(DbPool pool, task_manager::SharedTaskManager tasks,
                                                  std::string device_id, std::string script_name,
                                                  std::string request_type, std::optional<std::string> stop_until,
                                                  bool always_disable, std::optional<std::string> comment) {
  auto registered = ts::UtcTime(std::chrono::system_clock::now().time_since_epoch());
  TaskSchedulerCmdRequest request{std::move(device_id), std::move(script_name), std::move(request_type),
                                  std::move(stop_until), always_disable, std::move(comment)};
  auto scheduler = scheduler_of(tasks);
  co_return co_await task_scheduler_cmd_core_with(std::move(pool), std::move(scheduler), std::move(request),
                                                  registered);
}

net::awaitable<CoreReply> task_scheduler_cmd_core_with(DbPool pool, std::shared_ptr<ts::TaskScheduler> scheduler,
                                                       TaskSchedulerCmdRequest request, ts::UtcTime registered_time) {
  json content = json::object();
  content["alwaysDisable"] = request.always_disable.value_or(false);
  content["comment"] = request.comment.value_or("");
  content["requestType"] = request.request_type;
  content["stopUntil"] = request.stop_until ? json(*request.stop_until) : json(nullptr);
  const std::string content_text = content.dump(-1, ' ', false, json::error_handler_t::replace);

  db::Params params;
  params.emplace_back(request.device_id);
  params.emplace_back(request.script_name);
  params.emplace_back(content_text);
  params.emplace_back(request.comment.value_or(""));
  std::optional<std::string> error;
  try {
    auto affected = co_await pool.execute(
        "INSERT INTO device_action_logs (device_id, script_name, content, comments, invoker) VALUES (?, ?, ?, ?, 1)",
        std::move(params));
    (void)affected;
  } catch (const db::DbError& e) {
    error = e.what();
  }
  if (error) {
    unit_log()->error("保存device_action_logs失败: {}", logs::esc(*error));
    co_return CoreReply::failure(reply(-1, "保存操作日志失败: " + *error));
  }

  auto end_time = local_text_to_utc(request.stop_until.value_or(""));
  scheduler->append_device_command(request.device_id,
                                   build_command(request.request_type, request.script_name, end_time, registered_time));
  co_return CoreReply::success(reply(0, "命令已下发"));
}

}  // namespace brisvane::http_server_units::schedule
