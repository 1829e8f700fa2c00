// The run task of one device: starts the command line as a watched child, registers the run,
// captures its output into console.log and starts it again while the run is to go on.
#pragma once

#include "task_manager/task_manager.h"
#include "task_scheduler/task_scheduler.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::task_scheduler {

namespace net = boost::asio;

using ReportChannel = net::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Shared by one test start and its run tasks: the success and failure lists and the start channel.
struct StartReports {
  explicit StartReports(net::any_io_executor ex, std::size_t capacity) : channel(ex, capacity) {}
  std::mutex mutex;
  std::vector<std::string> success;
  std::vector<std::string> failure;
  ReportChannel channel;

  // Appends the id to one list, then offers it on the channel (a full or closed channel is ignored).
  void report(const std::string& device_id, bool started);
};

// Pause lengths of the run task; shortened by tests only.
struct RunTaskTiming {
  std::chrono::milliseconds pause{3000};
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds restart_delay{1000};
  std::chrono::milliseconds reader_grace{10000};  // wait for the readers once the child has ended
  std::chrono::milliseconds report_bound{60000};  // how long a start or stop-all waits for its reports
  std::chrono::milliseconds stop_settle{5000};    // how long an ending run leaves its removal to a stop
};
RunTaskTiming run_task_timing();
void set_run_task_timing(RunTaskTiming timing);

struct RunTaskInputs {
  std::string device_id;
  std::string log_dir;
  std::string command_line;
  std::string script_name;
  std::optional<std::string> schedule_id;
  std::shared_ptr<StartReports> reports;
  task_manager::SharedTaskManager task_manager;
  bool print_to_console = false;
  // The first start of the command runs through it (spawn and registration as one step).
  StartGate gate;
};

net::awaitable<void> run_test_task(RunTaskInputs in);

// Whether an ended command is started again: the run's own registration is still there (sign and
// run id), no stop is under way, and the scheduler holds schedules or the device's loop is not running.
bool should_continue_working(const task_manager::SharedTaskManager& tm, const std::string& device_id,
                             const std::string& sign, std::uint64_t run_id = 0);

}  // namespace brisvane::task_scheduler
