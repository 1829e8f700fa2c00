// How far the log writer got with the batch it is writing, shared with a fatal-signal handler:
// the writer marks each step (taking a batch, a write, a roll), the handler stops it between two
// steps and writes the rest of the batch itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace brisvane::logs {

class BatchHandoff {
 public:
  struct Progress {
    bool batch_out = false;      // the writer's merged batch is complete and being written
    std::size_t file_bytes = 0;  // of it in the file (or lost to a failed write)
  };
  struct Taken {
    bool first = false;    // false when the handler had taken over before: nothing is left to it
    bool settled = false;  // no step was running any more: `progress` is exact
    Progress progress;
  };

  // Writer thread: starts a step; false once the handler has taken over, and then the writer
  // writes nothing more.
  bool begin() noexcept;
  // Writer thread: ends the step begun last with the progress it made.
  void end(Progress progress);
  // Signal handler: stops the writer at its next step, waiting at most `wait_ms` for the step
  // running now to end. Async-signal-safe.
  Taken take_over(int wait_ms) noexcept;

  // Tests: runs on the writer thread after each step.
  std::function<void(Progress)> after_step;

 private:
  static constexpr std::uint64_t BUSY = 1, TAKEN = 2, OUT = 4;
  static constexpr unsigned BYTES_SHIFT = 3;
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  std::atomic<std::uint64_t> state_{0};
};

}  // namespace brisvane::logs
