#include "task_scheduler/test_task.h"

#include "logs/logs.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "task_scheduler/task_scheduler.h"
#include "task_scheduler/test_child.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brisvane::task_scheduler {

namespace {

auto log() { return logs::get("brisvane::task_scheduler"); }

std::mutex& timing_mutex() {
  static std::mutex m;
  return m;
}
RunTaskTiming& timing_value() {
  static RunTaskTiming t;
  return t;
}

std::string pid_debug(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, d);
  boost::system::error_code ec;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
}

// Reports a first start attempt that never happened (the task failed before it), so the start's
// wait is not left short.
struct FirstReportGuard {
  std::shared_ptr<StartReports> reports;
  std::string device_id;
  bool done = false;
  void report(bool started) {
    if (!reports) return;
    reports->report(device_id, started);
    done = true;
  }
  ~FirstReportGuard() {
    if (!done && reports) reports->report(device_id, false);
  }
};

// Keeps the run task's live entry registered for its whole life (superseded runs included).
struct LiveRunGuard {
  task_manager::SharedTaskManager tm;
  std::string device_id;
  std::uint64_t run_id;
  ~LiveRunGuard() { tm->unregister_live_run(device_id, run_id); }
};

}  // namespace

void StartReports::report(const std::string& device_id, bool started) {
  {
    std::lock_guard lock(mutex);
    (started ? success : failure).push_back(device_id);
  }
  channel.try_send(boost::system::error_code{}, device_id);
}

RunTaskTiming run_task_timing() {
  std::lock_guard lock(timing_mutex());
  return timing_value();
}

void set_run_task_timing(RunTaskTiming timing) {
  std::lock_guard lock(timing_mutex());
  timing_value() = timing;
}

bool should_continue_working(const task_manager::SharedTaskManager& tm, const std::string& device_id,
                             const std::string& sign, std::uint64_t run_id) {
  bool running = false;
  {
    std::shared_lock lock(tm->rw_lock);
    running = tm->is_device_running(device_id, sign, run_id).first;
  }
  std::size_t total = 0;
  bool loop_running = false;
  {
    std::shared_lock lock(tm->rw_lock);
    if (tm->task_scheduler) {
      total = tm->task_scheduler->schedule_count();
      loop_running = tm->task_scheduler->loop_running(device_id).value_or(false);
    }
  }
  log()->debug("当前设备 {} 调度队列中的设备计划总数: {}", logs::esc(device_id), total);
  bool stopping = false;
  if (run_id != 0) {
    for (const auto& live : tm->live_runs(device_id)) {
      if (live->run_id == run_id && live->stopping.load()) stopping = true;
    }
  }
  bool result = running && !stopping && !GLOBAL_SHUTDOWN_REQUESTED.load() && (total != 0 || !loop_running);
  if (!result) {
    log()->debug("<{}>设备 {} 的循环工作终止原因: should_continue={}, scheduler_running={}", sign,
                 logs::esc(device_id), running && !stopping, loop_running);
  }
  return result;
}

namespace {

// Reads one pipe of the child into console.log; reports on `done` however the capture ends.
net::awaitable<void> read_child_pipe(std::shared_ptr<ReportChannel> done, net::posix::stream_descriptor pipe,
                                     OutputStream which, int fd, std::string path, bool echo,
                                     std::shared_ptr<StderrTail> tail) {
  struct Done {
    std::shared_ptr<ReportChannel> ch;
    ~Done() { ch->try_send(boost::system::error_code{}, std::string()); }
  } guard{done};
  co_await capture_output(std::move(pipe), which, fd, std::move(path), echo, std::move(tail));
}

// One run task: each round starts the command, watches it to its end, pauses, and either starts it
// again or ends. Lives in the frame of run_test_task.
class RunTask {
 public:
  RunTask(RunTaskInputs in, net::any_io_executor ex)
      : in_(std::move(in)), ex_(std::move(ex)), timing_(run_task_timing()), sign_(task_manager::local_time_string()),
        run_id_(task_manager::MyTaskManager::next_run_id()), dev_(logs::esc(in_.device_id)), tm_(in_.task_manager),
        live_(register_live_run(tm_, in_.device_id, run_id_)), live_guard_{tm_, in_.device_id, run_id_},
        first_{in_.reports, in_.device_id} {}
  RunTask(const RunTask&) = delete;
  RunTask& operator=(const RunTask&) = delete;

  net::awaitable<void> run();

 private:
  static std::shared_ptr<task_manager::LiveRun> register_live_run(const task_manager::SharedTaskManager& tm,
                                                                  const std::string& device_id, std::uint64_t run_id) {
    auto live = std::make_shared<task_manager::LiveRun>();
    live->run_id = run_id;
    tm->register_live_run(device_id, live);
    return live;
  }

  bool start_child(SpawnOutcome& spawned);
  void register_child(const SpawnedChild& child);
  void report_start(bool started);
  net::awaitable<void> watch_child(const SpawnedChild& child, const std::string& console_path);
  void log_exit(const ChildExit& exit, const StderrTail& tail) const;
  net::awaitable<void> await_readers(ReportChannel& readers_done);
  net::awaitable<bool> pause_between_rounds();
  net::awaitable<void> await_stop();
  std::optional<task_manager::DeviceTaskInfo> end_round();

  RunTaskInputs in_;
  net::any_io_executor ex_;
  const RunTaskTiming timing_;
  const std::string sign_;
  const std::uint64_t run_id_;
  const std::string dev_;
  task_manager::SharedTaskManager& tm_;
  std::shared_ptr<task_manager::LiveRun> live_;
  // Declared so that a start never attempted is reported before the live entry goes.
  LiveRunGuard live_guard_;
  FirstReportGuard first_;
  std::optional<task_manager::DeviceTaskInfo> current_;
};

net::awaitable<void> RunTask::run() {
  for (;;) {
    std::string console_path = in_.log_dir + "/console.log";
    std::replace(console_path.begin(), console_path.end(), '\\', '/');

    SpawnOutcome spawned;
    if (!start_child(spawned)) co_return;
    if (!spawned.child) {
      log()->error("<{}>设备 {} 的airtest命令启动失败: {}", sign_, dev_, logs::esc(spawned.error));
      report_start(false);
    } else {
      co_await watch_child(*spawned.child, console_path);
    }

    bool go_on = co_await pause_between_rounds();
    if (!go_on) co_await await_stop();
    std::optional<task_manager::DeviceTaskInfo> removed = end_round();
    if (go_on && !GLOBAL_SHUTDOWN_REQUESTED.load() && !live_->stopping.load()) {
      log()->info("设备 {} 的当前命令已停止，任务按要求继续尝试", dev_);
      co_await sleep_for(timing_.restart_delay);
      if (!live_->stopping.load()) continue;
    }
    if (removed) {
      log()->info("设备 {} 的当前命令已停止，任务列表中找到了该设备，任务不再继续", dev_);
    } else {
      log()->info("设备 {} 的当前命令已停止，但任务列表中未找到该设备，任务不再继续", dev_);
    }
    co_return;
  }
}

// Spawns the command and registers the run. The first start goes through the gate, spawn and
// registration as one step: a stop that finds no run has made the gate refuse it. False: refused
// (logged and reported), the task ends.
bool RunTask::start_child(SpawnOutcome& spawned) {
  auto launch = [&] {
    spawned = spawn_script_child(in_.command_line);
    if (spawned.child) register_child(*spawned.child);
  };
  if (!first_.done && in_.gate) {
    if (!in_.gate(launch)) {
      log()->info("<{}>设备 {} 的调度器已停止，airtest命令不再启动", sign_, dev_);
      first_.report(false);
      return false;
    }
  } else {
    launch();
  }
  return true;
}

void RunTask::register_child(const SpawnedChild& child) {
  const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(child.pid);
  {
    std::lock_guard lock(live_->mutex);
    live_->pid = pid;
    live_->exited = false;
  }
  log()->info("<{}>设备 {} 的airtest命令启动成功", sign_, dev_);
  report_start(true);
  std::shared_lock lock(tm_->rw_lock);
  std::string start_time = task_manager::local_time_string();
  current_ = tm_->add_device_task(in_.device_id, in_.script_name, pid, in_.schedule_id, sign_, start_time, run_id_);
  tm_->accumulate_task_runtime(in_.device_id, current_, false, sign_, "新增任务");
}

// The first attempt answers the start's wait; later ones go to the reports only.
void RunTask::report_start(bool started) {
  if (!first_.done) {
    first_.report(started);
  } else if (in_.reports) {
    in_.reports->report(in_.device_id, started);
  }
}

// Captures the child's output into console.log until it has ended and its readers are done.
net::awaitable<void> RunTask::watch_child(const SpawnedChild& child, const std::string& console_path) {
  const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(child.pid);
  net::posix::stream_descriptor out_pipe(ex_, child.out_fd);
  net::posix::stream_descriptor err_pipe(ex_, child.err_fd);
  int out_log = open_console_log(console_path);
  if (out_log < 0) log()->error("打开日志文件{}失败: {}", logs::esc(console_path), std::strerror(errno));
  int err_log = out_log >= 0 ? open_console_log(console_path) : -1;

  auto tail = std::make_shared<StderrTail>();
  auto readers_done = std::make_shared<ReportChannel>(ex_, 2);
  spawn(ex_, "read_stdout_lines",
        read_child_pipe(readers_done, std::move(out_pipe), OutputStream::Stdout, out_log, console_path,
                        in_.print_to_console, nullptr));
  spawn(ex_, "read_stderr_lines",
        read_child_pipe(readers_done, std::move(err_pipe), OutputStream::Stderr, err_log, console_path,
                        in_.print_to_console, tail));
  log()->info("<{}>设备 {} 的airtest命令的进程id {} 添加到进程列表中", sign_, dev_, pid_debug(pid));

  ChildExit exit = co_await wait_child(live_, child.pid);
  if (exit.removed_from_list) {
    log()->info("<{}>设备 {} 的airtest命令的进程id {} 已从进程列表中移除", sign_, dev_, pid_debug(pid));
  }
  log_exit(exit, *tail);
  co_await await_readers(*readers_done);
  log()->info("<{}>设备 {} 的airtest命令的进程id {} 正在等待日志写入完成", sign_, dev_, pid_debug(pid));
}

void RunTask::log_exit(const ChildExit& exit, const StderrTail& tail) const {
  if (!exit.waited) {
    log()->error("<{}>设备 {} 的airtest命令执行失败，请检查设备是否正常连接", sign_, dev_);
    return;
  }
  log()->info("<{}>设备 {} 的airtest命令执行完成，状态码: {}", sign_, dev_, exit_status_text(exit.status));
  if (WIFSIGNALED(exit.status)) {
    int sig = WTERMSIG(exit.status);
    log()->error("设备 {} 的airtest命令被信号终止，信号编号: {}，信号名称: {}", dev_, sig, short_signal_name(sig));
  } else if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) != 0) {
    auto lines = tail.copy();
    if (!lines.empty()) {
      log()->error("设备 {} 的airtest命令执行失败，最后10行stderr日志:", dev_);
      for (const auto& l : lines) log()->error("[stderr] {}", logs::esc(l));
    }
  }
}

// A descendant that keeps the pipes open must not hold the task for ever.
net::awaitable<void> RunTask::await_readers(ReportChannel& readers_done) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer grace(ex_, timing_.reader_grace);
  for (int got = 0; got < 2;) {
    boost::system::error_code ec;
    boost::system::error_code timer_ec;
    auto which = co_await (readers_done.async_receive(net::redirect_error(net::use_awaitable, ec)) ||
                           grace.async_wait(net::redirect_error(net::use_awaitable, timer_ec)));
    if (which.index() == 1) break;
    ++got;
  }
}

// The pause: decide at once and every tick until it is over. False: the run is not to go on.
net::awaitable<bool> RunTask::pause_between_rounds() {
  const auto begin = std::chrono::steady_clock::now();
  for (int k = 1;; ++k) {
    if (!should_continue_working(tm_, in_.device_id, sign_, run_id_)) {
      log()->info("<{}>设备 {} 的airtest命令已停止(提前)", sign_, dev_);
      co_return false;
    }
    auto next = begin + k * timing_.tick;
    auto end = begin + timing_.pause;
    if (next >= end) {
      co_await sleep_for(end - std::chrono::steady_clock::now());
      co_return true;
    }
    co_await sleep_for(next - std::chrono::steady_clock::now());
  }
}

// A stop that killed the command removes the registration once the kill is done: the run waits
// for it (bounded), so that the stop, not the ending run, takes the run out of the registry.
net::awaitable<void> RunTask::await_stop() {
  constexpr auto step = std::chrono::milliseconds(5);
  const auto until = std::chrono::steady_clock::now() + timing_.stop_settle;
  while (live_->stops_under_way.load() > 0 && std::chrono::steady_clock::now() < until) co_await sleep_for(step);
}

// Books the round's run time and removes its task entry; the entry removed, if it was there.
std::optional<task_manager::DeviceTaskInfo> RunTask::end_round() {
  std::optional<task_manager::DeviceTaskInfo> removed;
  if (current_) {
    std::shared_lock lock(tm_->rw_lock);
    tm_->accumulate_task_runtime(in_.device_id, current_, true, current_->schedule_sign_start_time,
                                 "启动任务等待停止");
    removed = tm_->remove_device_task(in_.device_id, sign_, run_id_);
  }
  return removed;
}

}  // namespace

net::awaitable<void> run_test_task(RunTaskInputs in) {
  auto ex = co_await net::this_coro::executor;
  RunTask task(std::move(in), ex);
  co_await task.run();
}

}  // namespace brisvane::task_scheduler
