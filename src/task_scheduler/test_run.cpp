#include "task_scheduler/test_run.h"

#include "archive/extract_zip.h"
#include "logs/logs.h"
#include "pub_func/command.h"
#include "pub_func/process_tree.h"
#include "pub_func/pub_func.h"
#include "pub_func/ws_records.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "task_scheduler/test_child.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

#include <set>

namespace brisvane::task_scheduler {

namespace {

using http_server::CoreReply;
using nlohmann::json;
using task_manager::DeviceTaskInfo;
using task_manager::SharedTaskManager;

auto log() { return logs::get("brisvane::task_scheduler"); }

json lists_json(const std::vector<std::string>& success, const std::vector<std::string>& failure) {
  json data = json::object();
  data["success"] = success;
  data["failure"] = failure;
  return data;
}

CoreReply reply(bool success, int ret, std::string msg, std::optional<json> data) {
  json v = json::object();
  v["ret"] = ret;
  v["msg"] = std::move(msg);
  if (data) v["data"] = std::move(*data);
  return {success, std::move(v)};
}

// The ordinary path join.
std::string join_path(const std::string& a, const std::string& b) {
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The path without its last component; nullopt for "" and "/".
std::optional<std::string> parent_path(const std::string& path) {
  std::string p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return std::string();
  if (pos == 0) return std::string("/");
  return strip_trailing_slashes(p.substr(0, pos));
}

// The last component; nullopt when there is none (empty, "/", or ending in "..").
std::optional<std::string> file_name(const std::string& path) {
  std::string p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  auto pos = p.rfind('/');
  std::string last = pos == std::string::npos ? p : p.substr(pos + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", logs::esc(*v)) : std::string("None");
}

// Kills a run's tree: through its live run when the run task is ours (an ended child is skipped),
// else through the ps walk alone. Blocks.
std::optional<std::string> kill_run_blocking(const std::shared_ptr<task_manager::LiveRun>& live, std::uint32_t pid) {
  if (live) return stop_live_run_blocking(*live);
  return pub_func::kill_process_tree_blocking(pid);
}

// Marks a run as being stopped for as long as its stopper lives (its removal included).
class StopUnderWay {
 public:
  explicit StopUnderWay(std::shared_ptr<task_manager::LiveRun> live) : live_(std::move(live)) {
    if (!live_) return;
    live_->stops_under_way.fetch_add(1);
    live_->stopping = true;
  }
  StopUnderWay(const StopUnderWay&) = delete;
  StopUnderWay& operator=(const StopUnderWay&) = delete;
  ~StopUnderWay() {
    if (live_) live_->stops_under_way.fetch_sub(1);
  }

 private:
  std::shared_ptr<task_manager::LiveRun> live_;
};

struct DeviceRuns {
  std::shared_ptr<task_manager::LiveRun> registered;
  std::vector<std::shared_ptr<task_manager::LiveRun>> superseded;
};

DeviceRuns device_runs(const SharedTaskManager& tm, const std::string& device_id, std::uint64_t run_id) {
  DeviceRuns runs;
  for (auto& live : tm->live_runs(device_id)) {
    if (run_id != 0 && live->run_id == run_id) {
      runs.registered = live;
    } else {
      runs.superseded.push_back(live);
    }
  }
  return runs;
}

// Runs that a later start on the device replaced are stopped with it, so none is left untracked.
net::awaitable<void> stop_superseded(std::vector<std::shared_ptr<task_manager::LiveRun>> runs,
                                     std::string device_id) {
  for (auto& live : runs) {
    live->stopping = true;
    auto job = [live] { return stop_live_run_blocking(*live); };
    auto err = co_await call_blocking(std::move(job));
    if (err) log()->error("Failed to stop process for device {}: {}", logs::esc(device_id), logs::esc(*err));
  }
}

// Sends the stop notice; true when a session took it.
net::awaitable<bool> inform(const std::string& device_id, std::uint32_t pid, const SharedTaskManager& tm) {
  db::DbPool pool;
  {
    std::shared_lock lock(tm->rw_lock);
    if (tm->db_pool) pool = *tm->db_pool;
  }
  std::string id = device_id;
  bool delivered = co_await pub_func::inform_device_shutdown(std::move(id), pid, std::move(pool), tm->ws_sessions);
  co_return delivered;
}

using StopChannel = net::experimental::concurrent_channel<void(boost::system::error_code, std::string, bool)>;

struct StopLists {
  std::mutex mutex;
  std::vector<std::string> success;
  std::vector<std::string> failure;
  void add(const std::string& id, bool ok) {
    std::lock_guard lock(mutex);
    (ok ? success : failure).push_back(id);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> copy() {
    std::lock_guard lock(mutex);
    return {success, failure};
  }
};

net::awaitable<void> stop_one_test_task(DeviceTaskInfo run, bool inform_flag, SharedTaskManager tm,
                                        std::shared_ptr<StopLists> lists, std::shared_ptr<StopChannel> channel) {
  // Reports however the stopper ends, so the stop-all never waits for a report that cannot come.
  struct Report {
    std::shared_ptr<StopLists> lists;
    std::shared_ptr<StopChannel> channel;
    std::string device_id;
    bool sent = false;
    void send(bool ok) {
      lists->add(device_id, ok);
      channel->try_send(boost::system::error_code{}, device_id, ok);
      sent = true;
    }
    ~Report() {
      if (!sent) send(false);
    }
  } report{lists, channel, run.device_id};

  const std::string dev = logs::esc(run.device_id);
  DeviceRuns runs = device_runs(tm, run.device_id, run.run_id);
  const StopUnderWay under_way(runs.registered);
  if (run.process_id) {
    bool delivered = false;
    if (inform_flag) {
      run.request_stop_time = pub_func::get_current_time_string();
      delivered = co_await inform(run.device_id, *run.process_id, tm);
      log()->debug("inform_device_shutdown ret: {}", delivered);
    }
    if (!delivered) {
      log()->info("Stopping process with PID in turn: {} for device: {}", *run.process_id, dev);
      auto live = runs.registered;
      std::uint32_t pid = *run.process_id;
      auto job = [live, pid] { return kill_run_blocking(live, pid); };
      auto err = co_await call_blocking(std::move(job));
      if (err) {
        log()->error("Failed to stop process for device {}: {}", dev, logs::esc(*err));
        if (runs.registered) runs.registered->stopping = false;
        report.send(false);
        co_return;
      }
    }
  }
  co_await stop_superseded(std::move(runs.superseded), run.device_id);
  {
    std::shared_lock lock(tm->rw_lock);
    tm->remove_device_task(run.device_id, std::nullopt);
  }
  report.send(true);
}

net::awaitable<CoreReply> stop_one_device(std::string device_id, bool inform_flag, SharedTaskManager tm) {
  const std::string dev = logs::esc(device_id);
  log()->info("Attempting to stop task for device: {}", dev);
  std::optional<DeviceTaskInfo> run;
  {
    std::shared_lock lock(tm->rw_lock);
    run = tm->find_device_task(device_id);
  }
  if (!run) {
    log()->info("No task found for device: {}", dev);
    co_return reply(false, -1, fmt::format("设备 {} 不存在或未连接", device_id), lists_json({}, {device_id}));
  }
  DeviceRuns runs = device_runs(tm, device_id, run->run_id);
  // Marked before anything is signalled, so the run task does not start the command again.
  const StopUnderWay under_way(runs.registered);
  if (run->process_id) {
    const std::uint32_t pid = *run->process_id;
    bool delivered = false;
    if (inform_flag) {
      run->request_stop_time = pub_func::get_current_time_string();
      delivered = co_await inform(device_id, pid, tm);
      log()->debug("inform_device_shutdown ret: {}", delivered);
    }
    if (!delivered) {
      log()->info("Stopping process with PID: {} for device: {}", pid, dev);
      auto live = runs.registered;
      auto job = [live, pid] { return kill_run_blocking(live, pid); };
      auto err = co_await call_blocking(std::move(job));
      if (err) {
        log()->error("Failed to stop process: {}", logs::esc(*err));
        if (runs.registered) runs.registered->stopping = false;
        co_return reply(false, -1, fmt::format("停止进程失败: {}", *err), lists_json({}, {device_id}));
      }
      log()->info("Successfully stopped process with PID: {} for device: {}", pid, dev);
    }
  }
  co_await stop_superseded(std::move(runs.superseded), device_id);
  {
    std::shared_lock lock(tm->rw_lock);
    tm->remove_device_task(device_id, std::nullopt);
  }
  log()->info("Successfully stopped task for device: {}", dev);
  co_return reply(true, 0, fmt::format("设备 {} 的测试任务已停止", device_id), lists_json({device_id}, {}));
}

net::awaitable<CoreReply> stop_all(bool inform_flag, SharedTaskManager tm) {
  log()->info("Stopping all tasks");
  std::vector<DeviceTaskInfo> runs;
  {
    std::shared_lock lock(tm->rw_lock);
    for (auto& [id, info] : tm->snapshot_running_tasks()) runs.push_back(info);
  }
  const std::size_t n = runs.size();
  if (n == 0) co_return reply(false, -1, "没有运行中的任务", lists_json({}, {}));
  log()->info("found {} tasks to stop", n);

  auto ex = co_await net::this_coro::executor;
  auto lists = std::make_shared<StopLists>();
  auto channel = std::make_shared<StopChannel>(ex, n);
  for (const auto& run : runs) {
    spawn(ex, "stop_one_test_task", stop_one_test_task(run, inform_flag, tm, lists, channel));
  }

  std::set<std::string> reported;
  {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer bound(ex, run_task_timing().report_bound);
    while (reported.size() < n) {
      boost::system::error_code ec;
      boost::system::error_code timer_ec;
      auto got = co_await (channel->async_receive(net::redirect_error(net::use_awaitable, ec)) ||
                           bound.async_wait(net::redirect_error(net::use_awaitable, timer_ec)));
      if (got.index() == 1 || ec) break;
      reported.insert(std::get<0>(std::get<0>(got)));
    }
  }
  auto [success, failure] = lists->copy();
  for (const auto& run : runs) {
    if (!reported.count(run.device_id)) failure.push_back(run.device_id);
  }
  if (success.empty() && !failure.empty()) {
    // Not one run was stopped: that is a failure, whatever the count.
    co_return reply(false, -1, "停止测试失败", lists_json(success, failure));
  }
  co_return reply(true, 0, fmt::format("所有{}个测试任务已停止", n), lists_json(success, failure));
}

}  // namespace

bool is_valid_script_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/') return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return name != ".." && name != ".";
}

std::string shell_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string build_command_line(const std::string& airtest_path, const std::string& script_path,
                               const std::string& device_text, bool no_image, const std::string& log_dir) {
  std::string cmd = airtest_path;
  cmd += " run ";
  cmd += shell_quote(script_path);
  cmd += " --device ";
  cmd += shell_quote(device_text);
  if (no_image) cmd += " --no-image";
  cmd += " --log ";
  cmd += shell_quote(log_dir);
  return cmd;
}

net::awaitable<CoreReply> handle_start_test_core(std::optional<std::string> device_id,
                                                 std::optional<std::string> script_name,
                                                 std::optional<std::string> schedule_id,
                                                 SharedTaskManager task_manager, StartGate gate) {
  log()->debug("参数device_id:{}", debug_opt(device_id));
  const SRunParam params = RUN_PARAMS().snapshot();

  auto adb_job = [] { return pub_func::run_command_blocking({"adb", "devices"}, pub_func::ADB_TIMEOUT); };
  auto adb = co_await call_blocking(std::move(adb_job));
  if (!adb.started) {
    log()->error("执行adb devices命令失败: {}", logs::esc(adb.error));
    co_return reply(false, -1, "执行adb devices命令失败", lists_json({}, {}));
  }
  const std::vector<std::string> listed = pub_func::parse_adb_devices_output(adb.out);

  std::vector<std::string> targets;
  if (!device_id) {
    if (listed.empty()) co_return reply(false, -1, "未找到任何设备", lists_json({}, {}));
    targets = listed;
  } else {
    if (std::find(listed.begin(), listed.end(), *device_id) == listed.end()) {
      log()->warn("设备 {} 不存在或未连接，不能开启任务", logs::esc(*device_id));
      co_return reply(false, -1, fmt::format("设备 {} 不存在或未连接", *device_id), lists_json({}, {*device_id}));
    }
    targets = {*device_id};
  }

  // Names from HTTP and MQTT become paths and a shell argument: only a plain file name is taken.
  if (script_name && !is_valid_script_name(*script_name)) {
    log()->warn("脚本名称无效: {}", logs::esc(*script_name));
    co_return reply(false, -1, "脚本名称无效", std::nullopt);
  }

  std::string script_path;
  if (params.air_script_path_was_empty) {
    if (!script_name) {
      log()->error("必须指定要运行的脚本名称");
      co_return reply(false, -4, "必须指定要运行的脚本名称", std::nullopt);
    }
    const std::string package = join_path("scripts", *script_name);
    struct stat st {};
    if (::stat(package.c_str(), &st) != 0) {
      log()->error("脚本文件不存在: {}", logs::esc(package));
      co_return reply(false, -2, fmt::format("脚本文件不存在: {}", package), std::nullopt);
    }
    const std::string dir = params.air_script_path;
    auto job = [package, dir] { return http_server_units::upload::extract_zip(package, dir); };
    auto err = co_await call_blocking(std::move(job));
    if (err) {
      log()->error("解压失败: {}", logs::esc(err->debug()));
      co_return reply(false, -3, fmt::format("脚本解压失败: {}", err->display()), lists_json({}, targets));
    }
    log()->info("脚本解压成功");
    script_path = join_path(params.air_script_path, *script_name);
  } else if (script_name) {
    auto parent = parent_path(params.air_script_path);
    script_path = parent ? join_path(*parent, *script_name) : params.air_script_path;
  } else {
    script_path = params.air_script_path;
  }

  auto name = file_name(script_path);
  if (!name) {
    log()->warn("脚本名称无效: {}", logs::esc(script_path));
    co_return reply(false, -1, "脚本名称无效", std::nullopt);
  }

  std::string log_base = (!params.air_log_path.empty() && params.air_log_path.front() == '/')
                             ? params.air_log_path
                             : fmt::format("{}/logs/{}", pub_func::get_current_working_directory(), params.air_log_path);

  // The adb call and the unpacking take a while: a loop stopped meanwhile starts nothing.
  if (gate && !gate([] {})) {
    log()->info("调度器已停止，取消启动设备 {} 的任务", logs::esc(device_id.value_or("")));
    co_return reply(false, -1, "调度器已停止", lists_json({}, targets));
  }

  auto ex = co_await net::this_coro::executor;
  auto reports = std::make_shared<StartReports>(ex, targets.size());
  std::set<std::string> received;
  for (const auto& target : targets) {
    const std::string log_dir = log_base + "/" + target;
    if (auto err = pub_func::ensure_directory_exists(log_dir)) {
      log()->error("Failed to create log directory: {}", logs::esc(err.message()));
      {
        std::lock_guard lock(reports->mutex);
        reports->failure.push_back(target);
      }
      received.insert(target);
      continue;
    }
    const std::string device_text = replace_all(params.air_device_template, "{device_id}", target);
    const std::string cmd = build_command_line(params.airtest_path, script_path, device_text, params.no_image, log_dir);
    log()->debug("airtest_path device_str cmd_template: {} {} {}", logs::esc(params.airtest_path),
                 logs::esc(device_text), logs::esc(cmd));
    log()->info("正在启动设备 {} 的airtest命令 {}", logs::esc(target), logs::esc(cmd));
    RunTaskInputs in;
    in.device_id = target;
    in.log_dir = log_dir;
    in.command_line = cmd;
    in.script_name = *name;
    in.schedule_id = schedule_id;
    in.reports = reports;
    in.task_manager = task_manager;
    in.print_to_console = params.print_to_console;
    in.gate = gate;
    spawn(ex, "run_test_task", run_test_task(std::move(in)));
  }

  {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer bound(ex, run_task_timing().report_bound);
    while (received.size() < targets.size()) {
      boost::system::error_code ec;
      boost::system::error_code timer_ec;
      auto got = co_await (reports->channel.async_receive(net::redirect_error(net::use_awaitable, ec)) ||
                           bound.async_wait(net::redirect_error(net::use_awaitable, timer_ec)));
      if (got.index() == 1 || ec) break;
      received.insert(std::get<0>(got));
    }
  }

  std::vector<std::string> success;
  std::vector<std::string> failure;
  {
    std::lock_guard lock(reports->mutex);
    success = reports->success;
    failure = reports->failure;
  }
  for (const auto& target : targets) {
    if (!received.count(target)) failure.push_back(target);
  }
  if (success.empty() && !failure.empty()) {
    // No device started: that is a failure, not "started".
    co_return reply(false, -1, "启动测试失败", lists_json(success, failure));
  }
  co_return reply(true, 0, fmt::format("测试任务{}个已启动", targets.size()), lists_json(success, failure));
}

net::awaitable<CoreReply> handle_stop_test_core(std::string device_id, SharedTaskManager task_manager) {
  const bool inform_flag = pub_func::is_inform_shutdown_method();
  if (device_id.empty()) {
    CoreReply r = co_await stop_all(inform_flag, std::move(task_manager));
    co_return r;
  }
  CoreReply r = co_await stop_one_device(std::move(device_id), inform_flag, std::move(task_manager));
  co_return r;
}

void handle_close_spawned_processes_blocking() {
  auto& children = task_manager::CHILD_PROCESSES();
  std::lock_guard lock(children.mutex);
  for (const auto& pid : children.pids) {
    if (!pid) continue;
    if (auto err = kill_tree_and_group_blocking(*pid)) {
      log()->error("关闭子进程树失败: {}", logs::esc(*err));
    }
  }
  children.pids.clear();
}

}  // namespace brisvane::task_scheduler
