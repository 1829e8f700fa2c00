// The log writer's console: standard output written without ever blocking, with a bounded backlog
// of what it could not take at once. Records beyond the backlog are dropped and counted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisvane::logs {

class Console {
 public:
  static constexpr std::size_t DEFAULT_BACKLOG = 4u << 20;

  // `fd` -1: no console. The descriptor stays the caller's.
  Console(int fd, std::size_t backlog) noexcept;
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // Writes records (record i ends at text[ends[i]]) after what waits in the backlog; what the
  // console does not take at once waits in the backlog, the records beyond its room are dropped.
  void put(std::string_view text, std::span<const std::uint32_t> ends);
  // Writes what the console takes of the backlog now. True when the backlog is empty.
  bool drain();
  bool has_backlog() const { return head_ < backlog_.size(); }
  // Records dropped since the last take_dropped().
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t take_dropped();
  // Drops the backlog, counting its records (a partly written one counts).
  void drop_backlog();

  // For a fatal-signal handler: `text` as far as the console takes it at once; after the first
  // refusal nothing more. `with_backlog`: the backlog first. Async-signal-safe.
  void write_from_signal(std::string_view text, bool with_backlog) noexcept;

  // `text` whole, waiting until `deadline` while the console takes nothing; the backlog is not
  // involved. False when not all of it was written.
  bool write_until(std::string_view text, std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  // Bytes the console took at once (0 when it takes nothing now or failed).
  std::size_t write_now(const char* data, std::size_t n) noexcept;
  // One write of what the console takes at once: -1 with errno, EAGAIN when it takes nothing now.
  ssize_t write_once(const char* data, std::size_t n) noexcept;

  int fd_ = -1;
  int own_fd_ = -1;  // a descriptor of our own, opened non-blocking, when the console allows one
  enum class Way { plain, send, poll_then_write } way_ = Way::plain;
  std::size_t capacity_;
  std::string backlog_;
  std::size_t head_ = 0;  // first byte of backlog_ not yet written
  std::uint64_t dropped_ = 0;
  bool refused_in_signal_ = false;
};

}  // namespace brisvane::logs
