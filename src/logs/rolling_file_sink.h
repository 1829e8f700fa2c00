// The log file: appends to <dir>/run.log and after a record that takes the file beyond the size
// limit rolls it: run8.log -> run9.log, ..., run.log -> run0.log (index 0 newest, the oldest beyond
// run9.log deleted), then opens a fresh run.log. As a sink it writes every record; the log writer
// hands it whole batches instead. Everything goes out with write(2): no record waits in a buffer of
// the process for a crash to lose it. The size that decides the roll counts the bytes the file
// took; records it refused (a full disk) are counted and named in the file once it takes lines again.
#pragma once

#include "logs/batch_handoff.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::logs {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::uint64_t DEFAULT_MAX_SIZE = 20971520;  // 20 MiB
  static constexpr int DEFAULT_FILES = 10;

  // Creates `dir` when missing and opens run.log for appending; throws std::runtime_error with
  // the cause when that fails.
  RollingFileSink(std::filesystem::path dir, std::uint64_t max_size = DEFAULT_MAX_SIZE,
                  int rolled_files = DEFAULT_FILES);
  ~RollingFileSink() override;

  std::filesystem::path current_path() const { return dir_ / "run.log"; }
  std::filesystem::path rolled_path(int index) const { return dir_ / ("run" + std::to_string(index) + ".log"); }

  // Appends formatted records (record i ends at data[ends[i]]): one write(2) for all of them, or
  // one up to each record that goes beyond the limit and rolls the file. Each write with its roll
  // is a step of `handoff` (when given); the sink stops when a signal handler has taken over. A
  // record that cannot be written is lost, the others are not. Returns the errno of a failure
  // after which the file had taken everything (the first of a spell), else 0.
  int append(std::string_view data, const std::vector<std::uint32_t>& ends, BatchHandoff* handoff = nullptr);
  // The descriptor of the open file, -1 when none (for a last write from a signal handler).
  int fd() const { return fd_.load(std::memory_order_relaxed); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  int try_open();          // errno, 0 when the file is open
  int reopen_if_closed();  // likewise
  void roll();
  // Writes data[from, ends[last]) (records first..last), first the line about the records missed
  // before, and keeps the account. Returns the errno of a failure that begins a spell, else 0.
  int write_records(std::string_view data, std::size_t from, std::span<const std::uint32_t> ends,
                    std::size_t first, std::size_t last);
  // Counts records lost without a write (no file open); like write_records.
  int miss(std::size_t records, int error);

  std::filesystem::path dir_;
  std::uint64_t max_size_;
  int rolled_files_;
  std::atomic<int> fd_{-1};  // -1 after a roll that could not reopen
  std::uint64_t size_ = 0;     // bytes in the current file
  std::uint64_t missed_ = 0;   // records not (wholly) written since the file last took everything
  bool mid_line_ = false;      // the last write ended inside a record
};

// The line format: date, time with milliseconds, " - ", the level word (ERROR, WARN, INFO, DEBUG,
// TRACE), ": ", the message. The console writes the same line, coloured whole on a colour terminal.
std::unique_ptr<spdlog::formatter> make_file_formatter();

// Writes all of `data` with write(2), again after an interruption; false on an error.
// Async-signal-safe.
bool write_all(int fd, const char* data, std::size_t n) noexcept;
// Like write_all; returns the bytes written, with `error` set when not all of them were.
std::size_t write_counted(int fd, const char* data, std::size_t n, int& error) noexcept;

}  // namespace brisvane::logs
