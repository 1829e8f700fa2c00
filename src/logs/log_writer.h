// The log writer: callers format their record and append it to a bounded buffer; one thread
// takes the buffer in batches and writes them to the console and the rolling log file.
#pragma once

#include "logs/rolling_file_sink.h"

#include <spdlog/details/log_msg.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::logs {

class LogWriter {
 public:
  struct Options {
    std::FILE* console = stdout;  // nullptr: no console output
    bool console_colours = false;  // the whole line coloured by level (a colour terminal)
    std::size_t capacity = 4u << 20;  // bytes waiting to be written; beyond it callers wait
    // After the first record of a quiet spell the writer waits this long for more before writing.
    std::chrono::milliseconds gather{3};
  };

  LogWriter(std::shared_ptr<RollingFileSink> file, Options options);
  // Writes what is still waiting, then ends the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Formats the record on the calling thread and hands it over. Blocks while the buffer is full.
  // Warn and above are written at once.
  void write(const spdlog::details::log_msg& msg);
  // Blocks until every record handed over before the call is written and flushed (at most
  // `limit`: a writer stuck on a full disk must not hold an exit for ever).
  void flush(std::chrono::milliseconds limit = std::chrono::seconds(3));
  // From a fatal-signal handler: writes the records still waiting with write(2), unless another
  // thread holds the buffer. Async-signal-safe apart from the non-blocking lock attempt.
  void write_pending_from_signal() noexcept;

 private:
  enum class State { Idle, Gathering, Writing };

  void run();
  void write_batch(const std::string& data, const std::vector<std::uint32_t>& ends,
                   const std::vector<spdlog::level::level_enum>& levels);
  void wake_locked();

  std::shared_ptr<RollingFileSink> file_;
  Options options_;
  int console_fd_ = -1;
  std::string coloured_;  // the writer thread's console text of a batch on a colour terminal

  std::mutex mutex_;
  std::condition_variable wake_;     // the writer waits here
  std::condition_variable room_;     // callers wait here while the buffer is full
  std::condition_variable written_;  // flush() waits here
  std::string pending_;
  std::vector<std::uint32_t> pending_ends_;  // end offset of each record in pending_
  std::vector<spdlog::level::level_enum> pending_levels_;
  State state_ = State::Writing;
  bool woken_ = false;   // a wake-up is on its way; no further notify needed
  bool urgent_ = false;  // write without gathering
  bool stop_ = false;
  int waiting_for_room_ = 0;
  int waiting_for_flush_ = 0;
  std::uint64_t handed_ = 0;  // records handed over
  std::uint64_t done_ = 0;    // records written and flushed

  std::thread thread_;
};

// Puts `writer` behind every logger, for the rest of the process. False when one is there already.
bool install_writer(std::unique_ptr<LogWriter> writer);

// Starts the log writer for `dir` (and standard output when `console`) behind every logger.
// Returns false with `error` set when the file cannot be set up (nothing changes then), or when a
// writer is already installed.
bool log_init_in(const std::filesystem::path& dir, std::string& error, bool console = true);

}  // namespace brisvane::logs
