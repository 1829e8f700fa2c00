// The child process of a test run: spawn under the CHILD_PROCESSES lock, output capture into
// console.log, reaping without SIGCHLD, and the kill of its process tree and group.
#pragma once

#include "task_manager/task_manager.h"

#include "pub_vars/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace brisvane::task_scheduler {

namespace net = boost::asio;

// Runs the blocking `f` on the blocking pool and resumes on the caller's executor. `f` lives in a
// shared_ptr, never in a coroutine lambda's captures (GCC 12 destroys those twice). R: non-void.
template <class F>
net::awaitable<std::invoke_result_t<F>> call_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto fn = std::make_shared<F>(std::move(f));
  auto init = [](auto handler, std::shared_ptr<F> fn) {
    auto work = net::make_work_guard(handler);
    net::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
      std::exception_ptr ep;
      std::optional<R> r;
      try {
        r.emplace((*fn)());
      } catch (...) {
        ep = std::current_exception();
      }
      auto ex = work.get_executor();
      net::dispatch(ex, [handler = std::move(handler), ep, r = std::move(r)]() mutable {
        handler(ep, std::move(r));
      });
    });
  };
  std::optional<R> r = co_await net::async_initiate<decltype(net::use_awaitable),
                                                    void(std::exception_ptr, std::optional<R>)>(init, net::use_awaitable,
                                                                                                fn);
  co_return std::move(*r);
}

struct SpawnedChild {
  int pid = -1;
  int out_fd = -1;  // read ends of the child's stdout/stderr pipes (non-blocking, close-on-exec)
  int err_fd = -1;
};

struct SpawnOutcome {
  std::optional<SpawnedChild> child;
  std::string error;
};

// Starts `sh -c command_line` in its own process group, SIGPIPE and the signal mask reset, with the
// service's environment minus BRISVANE_ENCRYPTION_KEY. Spawn and the CHILD_PROCESSES record happen
// under that list's lock; after GLOBAL_SHUTDOWN_REQUESTED nothing is spawned.
SpawnOutcome spawn_script_child(const std::string& command_line);

// The environment handed to script children.
std::vector<std::string> child_environment();

// The last stderr lines of one run (at most 10, oldest first, each with its line end).
struct StderrTail {
  static constexpr std::size_t LIMIT = 10;
  mutable std::shared_mutex mutex;
  std::deque<std::string> lines;
  void push(std::string_view line);
  std::deque<std::string> copy() const;
};

enum class OutputStream { Stdout, Stderr };

// Copies one pipe of the child into `log_fd` (console.log, O_APPEND; -1: not written) line by line,
// byte for byte; complete lines of one read go out in one write. With `print_to_console` each line
// is echoed as "[script] " + line + "\n" on the service's stdout/stderr; a failed echo stops the
// echo only. Ends at end of data or a read error; closes `log_fd`.
net::awaitable<void> capture_output(net::posix::stream_descriptor pipe, OutputStream which, int log_fd,
                                    std::string console_path, bool print_to_console,
                                    std::shared_ptr<StderrTail> tail);

// Opens console.log for appending (created 0666 before umask); -1 with errno on failure.
int open_console_log(const std::string& path);

struct ChildExit {
  bool waited = false;          // false: waiting failed
  int status = 0;               // the raw wait status
  bool removed_from_list = false;  // the pid was found in CHILD_PROCESSES and removed
};

// Waits for the child to end (pidfd, no SIGCHLD), removes its pid from CHILD_PROCESSES, then
// reaps it under run->mutex and marks the run exited.
net::awaitable<ChildExit> wait_child(std::shared_ptr<task_manager::LiveRun> run, int pid);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)".
std::string exit_status_text(int status);
// "SIGHUP", "SIGINT", "SIGKILL", "SIGTERM", otherwise "UNKNOWN".
std::string short_signal_name(int sig);

// Terminates the tree of `pid`: SIGTERM to its process group, the ps walk of its descendants,
// then SIGKILL to whatever is left of the group. Blocks. The error text, or nullopt.
std::optional<std::string> kill_tree_and_group_blocking(std::uint32_t pid);

// The same for a live run, skipped (success) when its child has ended. Holds run.mutex, so the
// child cannot be reaped (and its pid reused) while it is signalled. Blocks.
std::optional<std::string> stop_live_run_blocking(task_manager::LiveRun& run);

}  // namespace brisvane::task_scheduler
