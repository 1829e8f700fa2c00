// Running a host command (adb, ps, kill, ...) to completion with a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::pub_func {

struct CommandResult {
  bool started = false;      // false: the program could not be spawned (see error)
  bool timed_out = false;    // the time limit ran out and the child's group was killed
  int exit_code = -1;        // exit status when the child exited normally, else -1
  int signal = 0;            // the terminating signal, 0 when none
  std::string out;           // standard output
  std::string err;           // standard error
  std::string error;         // spawn failure text
  int spawn_errno = 0;       // the system error of a failed spawn, 0 otherwise
  bool truncated = false;    // output beyond the limit was dropped (on either stream)
  std::size_t out_dropped = 0;  // bytes of standard output read and dropped beyond the limit
  std::size_t err_dropped = 0;  // the same for standard error
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (found through PATH) with its own process group, no shell, SIGPIPE default,
// stdin from /dev/null, and waits at most `timeout`. Blocks: call from the blocking pool.
CommandResult run_command_blocking(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The bytes kept of each output stream unless a caller asks for fewer.
inline constexpr std::size_t DEFAULT_OUTPUT_LIMIT = 16 * 1024 * 1024;

// The same, keeping at most `output_limit` bytes of each stream; the rest is still drained (so the
// child never blocks on a full pipe) and counted in out_dropped / err_dropped.
CommandResult run_command_blocking(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                   std::size_t output_limit);

// The time limit of every adb call.
inline constexpr std::chrono::seconds ADB_TIMEOUT{15};

}  // namespace brisvane::pub_func
