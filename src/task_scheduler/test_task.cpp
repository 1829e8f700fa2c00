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

net::awaitable<void> run_test_task(RunTaskInputs in) {
  auto ex = co_await net::this_coro::executor;
  const auto timing = run_task_timing();
  const std::string sign = task_manager::local_time_string();
  const std::uint64_t run_id = task_manager::MyTaskManager::next_run_id();
  const std::string dev = logs::esc(in.device_id);
  auto& tm = in.task_manager;

  auto live = std::make_shared<task_manager::LiveRun>();
  live->run_id = run_id;
  tm->register_live_run(in.device_id, live);
  LiveRunGuard live_guard{tm, in.device_id, run_id};
  FirstReportGuard first{in.reports, in.device_id};

  std::optional<task_manager::DeviceTaskInfo> current;
  for (;;) {
    std::string console_path = in.log_dir + "/console.log";
    std::replace(console_path.begin(), console_path.end(), '\\', '/');

    // Spawn and registration in one step: a stop that finds no run has made the gate refuse it.
    SpawnOutcome spawned;
    auto launch = [&] {
      spawned = spawn_script_child(in.command_line);
      if (!spawned.child) return;
      const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(spawned.child->pid);
      {
        std::lock_guard lock(live->mutex);
        live->pid = pid;
        live->exited = false;
      }
      log()->info("<{}>设备 {} 的airtest命令启动成功", sign, dev);
      if (!first.done) {
        first.report(true);
      } else if (in.reports) {
        in.reports->report(in.device_id, true);
      }
      std::shared_lock lock(tm->rw_lock);
      std::string start_time = task_manager::local_time_string();
      current = tm->add_device_task(in.device_id, in.script_name, pid, in.schedule_id, sign, start_time, run_id);
      tm->accumulate_task_runtime(in.device_id, current, false, sign, "新增任务");
    };
    if (!first.done && in.gate) {
      if (!in.gate(launch)) {
        log()->info("<{}>设备 {} 的调度器已停止，airtest命令不再启动", sign, dev);
        first.report(false);
        co_return;
      }
    } else {
      launch();
    }
    if (!spawned.child) {
      log()->error("<{}>设备 {} 的airtest命令启动失败: {}", sign, dev, logs::esc(spawned.error));
      if (!first.done) {
        first.report(false);
      } else if (in.reports) {
        in.reports->report(in.device_id, false);
      }
    } else {
      const SpawnedChild child = *spawned.child;
      const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(child.pid);

      net::posix::stream_descriptor out_pipe(ex, child.out_fd);
      net::posix::stream_descriptor err_pipe(ex, child.err_fd);
      int out_log = open_console_log(console_path);
      if (out_log < 0) log()->error("打开日志文件{}失败: {}", logs::esc(console_path), std::strerror(errno));
      int err_log = out_log >= 0 ? open_console_log(console_path) : -1;

      auto tail = std::make_shared<StderrTail>();
      auto readers_done = std::make_shared<ReportChannel>(ex, 2);
      auto reader = [](std::shared_ptr<ReportChannel> done, net::posix::stream_descriptor pipe, OutputStream which,
                       int fd, std::string path, bool echo,
                       std::shared_ptr<StderrTail> t) -> net::awaitable<void> {
        // The report goes out however the capture ends.
        struct Done {
          std::shared_ptr<ReportChannel> ch;
          ~Done() { ch->try_send(boost::system::error_code{}, std::string()); }
        } guard{done};
        co_await capture_output(std::move(pipe), which, fd, std::move(path), echo, std::move(t));
      };
      spawn(ex, "read_stdout_lines",
            reader(readers_done, std::move(out_pipe), OutputStream::Stdout, out_log, console_path,
                   in.print_to_console, nullptr));
      spawn(ex, "read_stderr_lines",
            reader(readers_done, std::move(err_pipe), OutputStream::Stderr, err_log, console_path,
                   in.print_to_console, tail));
      log()->info("<{}>设备 {} 的airtest命令的进程id {} 添加到进程列表中", sign, dev, pid_debug(pid));

      ChildExit exit = co_await wait_child(live, child.pid);
      if (exit.removed_from_list) {
        log()->info("<{}>设备 {} 的airtest命令的进程id {} 已从进程列表中移除", sign, dev, pid_debug(pid));
      }
      if (!exit.waited) {
        log()->error("<{}>设备 {} 的airtest命令执行失败，请检查设备是否正常连接", sign, dev);
      } else {
        log()->info("<{}>设备 {} 的airtest命令执行完成，状态码: {}", sign, dev, exit_status_text(exit.status));
        if (WIFSIGNALED(exit.status)) {
          int sig = WTERMSIG(exit.status);
          log()->error("设备 {} 的airtest命令被信号终止，信号编号: {}，信号名称: {}", dev, sig, short_signal_name(sig));
        } else if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) != 0) {
          auto lines = tail->copy();
          if (!lines.empty()) {
            log()->error("设备 {} 的airtest命令执行失败，最后10行stderr日志:", dev);
            for (const auto& l : lines) log()->error("[stderr] {}", logs::esc(l));
          }
        }
      }

      // A descendant that keeps the pipes open must not hold the task for ever.
      {
        using namespace net::experimental::awaitable_operators;
        net::steady_timer grace(ex, timing.reader_grace);
        for (int got = 0; got < 2;) {
          boost::system::error_code ec;
          boost::system::error_code timer_ec;
          auto which = co_await (readers_done->async_receive(net::redirect_error(net::use_awaitable, ec)) ||
                                 grace.async_wait(net::redirect_error(net::use_awaitable, timer_ec)));
          if (which.index() == 1) break;
          ++got;
        }
      }
      log()->info("<{}>设备 {} 的airtest命令的进程id {} 正在等待日志写入完成", sign, dev, pid_debug(pid));
    }

    // The pause: decide at once and every tick until it is over.
    bool go_on = true;
    const auto begin = std::chrono::steady_clock::now();
    for (int k = 1;; ++k) {
      if (!should_continue_working(tm, in.device_id, sign, run_id)) {
        log()->info("<{}>设备 {} 的airtest命令已停止(提前)", sign, dev);
        go_on = false;
        break;
      }
      auto next = begin + k * timing.tick;
      auto end = begin + timing.pause;
      if (next >= end) {
        co_await sleep_for(end - std::chrono::steady_clock::now());
        break;
      }
      co_await sleep_for(next - std::chrono::steady_clock::now());
    }

    std::optional<task_manager::DeviceTaskInfo> removed;
    if (current) {
      std::shared_lock lock(tm->rw_lock);
      tm->accumulate_task_runtime(in.device_id, current, true, current->schedule_sign_start_time, "启动任务等待停止");
      removed = tm->remove_device_task(in.device_id, sign, run_id);
    }
    if (go_on && !GLOBAL_SHUTDOWN_REQUESTED.load() && !live->stopping.load()) {
      log()->info("设备 {} 的当前命令已停止，任务按要求继续尝试", dev);
      co_await sleep_for(timing.restart_delay);
      if (!live->stopping.load()) continue;
    }
    if (removed) {
      log()->info("设备 {} 的当前命令已停止，任务列表中找到了该设备，任务不再继续", dev);
    } else {
      log()->info("设备 {} 的当前命令已停止，但任务列表中未找到该设备，任务不再继续", dev);
    }
    co_return;
  }
}

}  // namespace brisvane::task_scheduler
