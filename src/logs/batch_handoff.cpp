#include "logs/batch_handoff.h"

#include <time.h>

namespace brisvane::logs {

bool BatchHandoff::begin() noexcept {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  while (!(s & TAKEN))
    if (state_.compare_exchange_weak(s, s | BUSY, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  return false;
}

void BatchHandoff::end(Progress progress) {
  const std::uint64_t next = (static_cast<std::uint64_t>(progress.file_bytes) << BYTES_SHIFT) | (progress.batch_out ? OUT : 0);
  // The handler may have set TAKEN meanwhile: keep it.
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while (!state_.compare_exchange_weak(s, next | (s & TAKEN), std::memory_order_release, std::memory_order_relaxed)) {
  }
  if (after_step) after_step(progress);
}

BatchHandoff::Taken BatchHandoff::take_over(int wait_ms) noexcept {
  std::uint64_t s = state_.fetch_or(TAKEN, std::memory_order_acq_rel);
  if (s & TAKEN) return {};
  constexpr long PAUSE_NS = 100'000;
  for (long waited = 0; (s & BUSY) && waited < wait_ms * 1'000'000L; waited += PAUSE_NS) {
    timespec pause{0, PAUSE_NS};
    ::nanosleep(&pause, nullptr);
    s = state_.load(std::memory_order_acquire);
  }
  return {true, !(s & BUSY), {(s & OUT) != 0, static_cast<std::size_t>(s >> BYTES_SHIFT)}};
}

}  // namespace brisvane::logs
