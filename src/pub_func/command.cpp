#include "pub_func/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <fmt/format.h>

extern char** environ;

namespace brisvane::pub_func {

namespace {

// Once the child has exited, output still held open by a detached grandchild is read only this long.
constexpr int AFTER_EXIT_GRACE_MS = 100;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string errno_text(int err) { return std::strerror(err); }

// Reaps `pid`, retrying on EINTR. Returns false while the child still runs. When the child cannot
// be waited for (SIGCHLD ignored elsewhere reaps it at once) it counts as reaped with status -1.
bool reap(pid_t pid, int& status, bool block) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    status = -1;
    return true;
  }
}

void record_status(CommandResult& result, int status) {
  if (status == -1) return;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

CommandResult run_command_blocking(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // A child that prints without end must not exhaust memory; the rest is drained and dropped.
  return run_command_blocking(argv, timeout, DEFAULT_OUTPUT_LIMIT);
}

CommandResult run_command_blocking(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                   std::size_t output_limit) {
  CommandResult result;
  if (argv.empty() || argv.front().empty()) {
    result.error = "empty command";
    return result;
  }

  Fd out_read, out_write, err_read, err_write;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec, so a child spawned by another thread at the same moment never inherits them.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = fmt::format("cannot run {}: {}", argv.front(), errno_text(errno));
    return result;
  }
  *out_read.out() = out_pipe[0];
  *out_write.out() = out_pipe[1];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = fmt::format("cannot run {}: {}", argv.front(), errno_text(errno));
    return result;
  }
  *err_read.out() = err_pipe[0];
  *err_write.out() = err_pipe[1];

  Spawn sp;
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&sp.actions, err_write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets and files of the service that lack close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
#endif

  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  posix_spawnattr_setsigmask(&sp.attr, &empty);
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &sp.actions, &sp.attr, args.data(), environ);
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    result.spawn_errno = rc;
    result.error = fmt::format("cannot run {}: {}", argv.front(), errno_text(rc));
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pidfd wakes the loop when the child exits even while a grandchild holds the pipes.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  bool reaped = false;
  int status = 0;
  char buf[65536];

  auto drain = [&](Fd& fd, std::string& into, std::size_t& dropped) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = into.size() < output_limit ? output_limit - into.size() : 0;
        std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        into.append(buf, take);
        if (take < static_cast<std::size_t>(n)) {
          result.truncated = true;
          dropped += static_cast<std::size_t>(n) - take;
        }
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // EOF or a read error
      return;
    }
  };

  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!reaped && reap(pid, status, false)) {
      reaped = true;
      exited_at = now;
      pidfd.reset();
    }
    bool pipes_open = out_read.get() >= 0 || err_read.get() >= 0;
    if (reaped && !pipes_open) break;
    if (now >= deadline) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (reaped) {
      auto grace_left = std::chrono::milliseconds(AFTER_EXIT_GRACE_MS) -
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *exited_at);
      if (grace_left.count() <= 0) break;
      wait = std::min(wait, grace_left);
    } else if (pidfd.get() < 0) {
      wait = std::min(wait, std::chrono::milliseconds(50));
    }
    pollfd fds[3];
    Fd* owners[3] = {nullptr, nullptr, nullptr};
    std::string* sinks[3] = {nullptr, nullptr, nullptr};
    std::size_t* dropped[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    if (out_read.get() >= 0) {
      fds[count] = {out_read.get(), POLLIN, 0};
      owners[count] = &out_read;
      dropped[count] = &result.out_dropped;
      sinks[count++] = &result.out;
    }
    if (err_read.get() >= 0) {
      fds[count] = {err_read.get(), POLLIN, 0};
      owners[count] = &err_read;
      dropped[count] = &result.err_dropped;
      sinks[count++] = &result.err;
    }
    if (!reaped && pidfd.get() >= 0) fds[count++] = {pidfd.get(), POLLIN, 0};
    int n = ::poll(fds, count, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) break;
    for (nfds_t i = 0; n > 0 && i < count; ++i) {
      if (owners[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) drain(*owners[i], *sinks[i], *dropped[i]);
    }
  }

  if (!reaped && !reap(pid, status, false)) {
    // The unreaped child keeps its pid and group id reserved, so these cannot hit a stranger.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    result.timed_out = true;
    reap(pid, status, true);
    if (status != -1 && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }
  record_status(result, status);
  return result;
}

}  // namespace brisvane::pub_func
