#include "task_scheduler/test_child.h"

#include "logs/logs.h"
#include "pub_func/process_tree.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace brisvane::task_scheduler {

namespace {

auto log() { return logs::get("brisvane::task_scheduler"); }

// Writes everything; false on failure (errno set).
bool write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct PosixSpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  PosixSpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~PosixSpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("BRISVANE_ENCRYPTION_KEY=")) continue;
    env.emplace_back(kv);
  }
  return env;
}

SpawnOutcome spawn_script_child(const std::string& command_line) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {std::nullopt, std::strerror(errno)};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {std::nullopt, std::strerror(e)};
  }
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
  };

  PosixSpawnAttrs sp;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&sp.attr, &empty);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_adddup2(&sp.actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&sp.actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string sh = "sh", dash_c = "-c", cmd = command_line;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};

  pid_t pid = -1;
  {
    auto& children = task_manager::CHILD_PROCESSES();
    std::lock_guard lock(children.mutex);
    if (GLOBAL_SHUTDOWN_REQUESTED.load()) {
      close_all();
      return {std::nullopt, "服务正在关闭，不再启动新进程"};
    }
    int rc = ::posix_spawnp(&pid, "sh", &sp.actions, &sp.attr, argv, envp.data());
    if (rc != 0) {
      close_all();
      return {std::nullopt, std::strerror(rc)};
    }
    children.pids.emplace_back(static_cast<std::uint32_t>(pid));
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  SpawnedChild child;
  child.pid = pid;
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return {child, {}};
}

void StderrTail::push(std::string_view line) {
  std::unique_lock lock(mutex);
  lines.emplace_back(line);
  while (lines.size() > LIMIT) lines.pop_front();
}

std::deque<std::string> StderrTail::copy() const {
  std::shared_lock lock(mutex);
  return lines;
}

int open_console_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

net::awaitable<void> capture_output(net::posix::stream_descriptor pipe, OutputStream which, int log_fd,
                                    std::string console_path, bool print_to_console,
                                    std::shared_ptr<StderrTail> tail) {
  const bool is_err = which == OutputStream::Stderr;
  const char* kind = is_err ? "stderr" : "stdout";
  const int echo_fd = is_err ? STDERR_FILENO : STDOUT_FILENO;
  bool echo = print_to_console;
  // A line without a line end is held until it ends, but never beyond this size.
  constexpr std::size_t MAX_PENDING = 1 << 20;
  std::string pending;
  std::string echo_buf;
  std::vector<char> buf(64 * 1024);

  auto emit = [&](std::string_view lines) {
    if (lines.empty()) return;
    if (echo) {
      echo_buf.clear();
      std::size_t pos = 0;
      while (pos < lines.size()) {
        std::size_t nl = lines.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? lines.size() : nl + 1;
        echo_buf += "[script] ";
        echo_buf.append(lines.substr(pos, end - pos));
        echo_buf += '\n';
        pos = end;
      }
      // A failing console must not end the capture: the file keeps being written.
      if (!write_fully(echo_fd, echo_buf.data(), echo_buf.size())) echo = false;
    }
    if (log_fd >= 0 && !write_fully(log_fd, lines.data(), lines.size())) {
      log()->error("写入{}日志到{}失败: {}", kind, logs::esc(console_path), std::strerror(errno));
    }
    if (tail) {
      std::size_t pos = 0;
      // Only the last lines can survive in the tail.
      std::vector<std::string_view> found;
      while (pos < lines.size()) {
        std::size_t nl = lines.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? lines.size() : nl + 1;
        found.push_back(lines.substr(pos, end - pos));
        pos = end;
      }
      std::size_t from = found.size() > StderrTail::LIMIT ? found.size() - StderrTail::LIMIT : 0;
      for (std::size_t i = from; i < found.size(); ++i) tail->push(found[i]);
    }
  };

  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
    if (n > 0) {
      std::string_view chunk(buf.data(), n);
      std::size_t last_nl = chunk.rfind('\n');
      if (last_nl == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() >= MAX_PENDING) {
          emit(pending);
          pending.clear();
        }
      } else if (pending.empty()) {
        emit(chunk.substr(0, last_nl + 1));
        pending.assign(chunk.substr(last_nl + 1));
      } else {
        pending.append(chunk.substr(0, last_nl + 1));
        emit(pending);
        pending.assign(chunk.substr(last_nl + 1));
      }
    }
    if (ec) break;
  }
  emit(pending);
  if (log_fd >= 0 && ::close(log_fd) != 0) {
    log()->error("关闭{}日志文件{}失败: {}", kind, logs::esc(console_path), std::strerror(errno));
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

net::awaitable<ChildExit> wait_child(std::shared_ptr<task_manager::LiveRun> run, int pid) {
  ChildExit result;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    auto ex = co_await net::this_coro::executor;
    net::posix::stream_descriptor sd(ex, pidfd);
    boost::system::error_code ec;
    co_await sd.async_wait(net::posix::stream_descriptor::wait_read, net::redirect_error(net::use_awaitable, ec));
  }
  // Without a pidfd (old kernel) the exit is awaited on the blocking pool.
  bool need_block = pidfd < 0;
  auto job = [run, pid, need_block]() {
    ChildExit r;
    if (need_block) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    {
      // Leave the list before the reap: a listed pid is never a reused one.
      auto& children = task_manager::CHILD_PROCESSES();
      std::lock_guard lock(children.mutex);
      auto it = std::find(children.pids.begin(), children.pids.end(),
                          std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)));
      if (it != children.pids.end()) {
        children.pids.erase(it);
        r.removed_from_list = true;
      }
    }
    std::lock_guard lock(run->mutex);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    run->exited = true;
    if (got == pid) {
      r.waited = true;
      r.status = status;
    }
    return r;
  };
  // GCC 12 destroys temporaries of a co_await expression twice: the job is a named local.
  result = co_await call_blocking(std::move(job));
  co_return result;
}

std::string short_signal_name(int sig) {
  switch (sig) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 9: return "SIGKILL";
    case 15: return "SIGTERM";
    default: return "UNKNOWN";
  }
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status {}", status);
}

std::optional<std::string> kill_tree_and_group_blocking(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const pid_t group = static_cast<pid_t>(pid);
  auto err = pub_func::kill_process_tree_blocking(pid);
  // The group reaches what left the tree (orphans re-parented to init) and was not in the snapshot.
  if (::kill(-group, SIGTERM) == 0) {
    ::usleep(50'000);
    ::kill(-group, SIGKILL);
  }
  return err;
}

std::optional<std::string> stop_live_run_blocking(task_manager::LiveRun& run) {
  std::lock_guard lock(run.mutex);
  if (run.exited || !run.pid) return std::nullopt;
  return kill_tree_and_group_blocking(*run.pid);
}

}  // namespace brisvane::task_scheduler
