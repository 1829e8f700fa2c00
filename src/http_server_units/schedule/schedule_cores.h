// Cores of the scheduler endpoints (also used by the MQTT commands): start, stop, query, cmd.
// Each returns the success or failure value, a JSON object with `msg` and `ret` (query: `data`).
#pragma once

#include "http_server_units/schedule/schedule_requests.h"
#include "mysql_process/db.h"
#include "server_core/reply.h"
#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/task_scheduler.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brisvane::http_server_units::schedule {

namespace net = boost::asio;
using http_server::CoreReply;

// The registry's scheduler handle (copied under its read lock).
std::shared_ptr<task_scheduler::TaskScheduler> scheduler_of(const task_manager::SharedTaskManager& tasks);

net::awaitable<CoreReply> task_scheduler_start_core(TaskSchedulerRequest request, DbPool pool,
                                                    task_manager::SharedTaskManager tasks);
net::awaitable<CoreReply> task_scheduler_start_core_with(TaskSchedulerRequest request, DbPool pool,
                                                         std::shared_ptr<task_scheduler::TaskScheduler> scheduler,
                                                         std::shared_ptr<task_scheduler::LoopBackend> backend);

net::awaitable<CoreReply> task_scheduler_stop_core(std::optional<std::string> device_id,
                                                   std::optional<std::string> schedule_id,
                                                   task_manager::SharedTaskManager tasks);
net::awaitable<CoreReply> task_scheduler_stop_core_with(std::optional<std::string> device_id,
                                                        std::optional<std::string> schedule_id,
                                                        std::shared_ptr<task_scheduler::TaskScheduler> scheduler,
                                                        std::shared_ptr<task_scheduler::LoopBackend> backend);

// Always succeeds: data {"count", "schedules"}.
net::awaitable<CoreReply> task_scheduler_query_core(std::optional<std::string> device_id,
                                                    std::optional<std::string> schedule_id,
                                                    task_manager::SharedTaskManager tasks);
CoreReply task_scheduler_query_core_with(std::optional<std::string> device_id, std::optional<std::string> schedule_id,
                                         const task_scheduler::TaskScheduler& scheduler,
                                         task_scheduler::LoopBackend& backend);

// Writes the device_action_logs row first; only then registers the command.
net::awaitable<CoreReply> task_scheduler_cmd_core(DbPool pool, task_manager::SharedTaskManager tasks,
                                                  std::string device_id, std::string script_name,
                                                  std::string request_type, std::optional<std::string> stop_until,
                                                  bool always_disable, std::optional<std::string> comment);
net::awaitable<CoreReply> task_scheduler_cmd_core_with(DbPool pool,
                                                       std::shared_ptr<task_scheduler::TaskScheduler> scheduler,
                                                       TaskSchedulerCmdRequest request,
                                                       task_scheduler::UtcTime registered_time);

// A local "%Y-%m-%d %H:%M:%S" as UTC; nullopt when it does not read or names no single local time.
std::optional<task_scheduler::UtcTime> local_text_to_utc(const std::string& text);

// The command block a request builds: Running when its end lies after `registered_time`.
task_scheduler::DeviceCommandBlock build_command(const std::string& request_type,
                                                 std::optional<std::string> script_name,
                                                 std::optional<task_scheduler::UtcTime> end_time,
                                                 task_scheduler::UtcTime registered_time);

}  // namespace brisvane::http_server_units::schedule
