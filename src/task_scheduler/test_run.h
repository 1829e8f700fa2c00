// Test start and test stop: the cores, called by the HTTP handlers, the MQTT commands and the
// scheduler.
#pragma once

#include "server_core/core_reply.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/test_task.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace brisvane::task_scheduler {

namespace net = boost::asio;

// Starts one run task per target device (the named one, or every attached one). A scheduling
// loop passes its `gate`: the start is called off when the loop is stopped before the runs begin.
net::awaitable<http_server::CoreReply> handle_start_test_core(std::optional<std::string> device_id,
                                                              std::optional<std::string> script_name,
                                                              std::optional<std::string> schedule_id,
                                                              task_manager::SharedTaskManager task_manager,
                                                              StartGate gate = {});

// Stops the run of one device, or every run when device_id is empty.
net::awaitable<http_server::CoreReply> handle_stop_test_core(std::string device_id,
                                                             task_manager::SharedTaskManager task_manager);

// A script name from outside is accepted when it is non-empty, relative, and has no "/", "\", NUL
// or ".." component.
bool is_valid_script_name(std::string_view name);

// The command line handed to `sh -c`.
std::string build_command_line(const std::string& airtest_path, const std::string& script_path,
                               const std::string& device_text, bool no_image, const std::string& log_dir);
// The value enclosed in double quotes, with ", \, $ and ` escaped.
std::string shell_quote(std::string_view value);

// Terminates every recorded child tree and empties CHILD_PROCESSES (the Ctrl-C clean-up).
void handle_close_spawned_processes_blocking();

}  // namespace brisvane::task_scheduler
