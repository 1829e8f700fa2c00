// The log writer: callers format their record and append it to a bounded buffer; one thread
// takes the buffer in batches and writes them to the rolling log file, then to the console as far
// as it takes them without blocking (a console that stalls loses lines, never holds the file back).
#pragma once

#include "logs/console.h"
#include "logs/rolling_file_sink.h"

#include <spdlog/details/log_msg.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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
    // Bytes the console may fall behind the file; the records beyond them are dropped from it.
    std::size_t console_backlog = Console::DEFAULT_BACKLOG;
    // After the first record of a quiet spell the writer waits this long for more before writing.
    std::chrono::milliseconds gather{3};
    // Tests: runs on the writer thread after each step of writing a batch (taking it, each write
    // with its roll, the console).
    std::function<void(BatchHandoff::Progress)> after_step;
    // Tests: called in a fatal-signal handler once it has stopped the writer, before it writes.
    void (*on_signal_taken)() = nullptr;
  };

  LogWriter(std::shared_ptr<RollingFileSink> file, Options options);
  // Writes what is still waiting, then ends the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Formats the record on the calling thread and hands it over. Blocks while the buffer is full.
  // Warn and above are written at once. The records of one thread keep their order.
  void write(const spdlog::details::log_msg& msg);
  // Blocks until every record handed over before the call is in the file (at most `limit`: a
  // writer stuck on a full disk must not hold an exit for ever), and the line about the records
  // the console dropped, if any. The console is not waited for.
  void flush(std::chrono::milliseconds limit = std::chrono::seconds(3));
  // From a fatal-signal handler: stops the writer and writes with write(2) what it has not
  // written yet, in its order: the rest of the batch it holds, then the records still waiting
  // (a lane another thread holds is passed over). Waits briefly for a write under way to end.
  // The file gets all of it first; the console then what it takes at once, never more.
  // Async-signal-safe apart from the non-blocking lock attempts.
  void write_pending_from_signal() noexcept;

 private:
  struct Record {
    std::uint32_t end;  // offset just past the record in its buffer
    spdlog::level::level_enum level;
    std::int64_t time;  // the record's time, for merging the lanes
  };
  // Callers hand over through lanes, a thread always through the same one, so workers seldom meet
  // on a lock; the writer merges the lanes by time.
  struct alignas(64) Lane {
    std::mutex mutex;
    std::condition_variable room;  // callers wait here while the lane is full
    std::string data;
    std::vector<Record> records;
    std::atomic<std::size_t> waiting{0};  // records in `records`, read without the lock
    int waiting_for_room = 0;
    std::uint64_t handed = 0;             // records handed over (guarded by mutex)
    std::uint64_t taken = 0;              // of them taken by the writer (writer thread only)
    std::atomic<std::uint64_t> done{0};   // of them written and flushed
    // The writer's side of the swap.
    std::string batch;
    std::vector<Record> batch_records;
  };

  static constexpr std::size_t MAX_LANES = 16;

  void run();
  bool any_waiting() const;
  // Writer thread: records to write, or the line about the console's dropped records is due.
  bool has_work() const;
  bool console_report_due() const;
  // Writer thread, a step: writes the console's backlog as far as it goes now; false when a
  // signal handler has taken over. `retry` grows while the console stays stalled.
  bool drain_console(std::chrono::milliseconds& retry);
  // A line of the writer's own, formatted as the records are.
  void own_line(spdlog::level::level_enum level, std::string_view text, std::string& out);
  // Wakes the writer; unless `always`, only when no wake-up is on its way already.
  void wake(bool always = false);
  // Visits the records of the lanes in the order they are written: by time, each lane in its own
  // order, in runs of one lane. `lane(i)` gives lane i's text and records; `next` has a place per
  // lane.
  template <class LaneOf, class Run>
  void for_each_run(LaneOf lane, std::size_t* next, Run run) const;
  // Take the lanes' records into `merged_` and write it; false when a signal handler has taken
  // over.
  bool take_batch();
  bool write_batch();

  std::shared_ptr<RollingFileSink> file_;
  Options options_;
  Console console_;  // writer thread only (and a signal handler that has stopped it)
  std::size_t lane_capacity_;
  std::unique_ptr<Lane[]> lanes_;
  std::size_t lane_count_;
  // Between the writer thread and a fatal-signal handler: which part of `merged_` is written.
  BatchHandoff handoff_;
  std::atomic<pid_t> writer_tid_{0};

  std::mutex wake_mutex_;
  std::condition_variable wake_;     // the writer waits here
  std::condition_variable written_;  // flush() waits here
  std::atomic<bool> idle_{false};    // the writer sleeps until a record comes
  std::atomic<bool> woken_{false};   // a wake-up is on its way
  std::atomic<bool> urgent_{false};  // write without gathering
  std::atomic<int> waiting_for_flush_{0};
  std::atomic<std::uint64_t> console_unreported_{0};  // dropped records no line has named yet
  std::atomic<std::uint64_t> console_reports_{0};     // lines written about them
  std::atomic<bool> stop_{false};  // set under wake_mutex_

  // The writer thread's merged batch: the records, then the writer's line about the console, which
  // goes to the file only.
  std::string merged_;
  std::vector<std::uint32_t> merged_ends_;
  std::vector<spdlog::level::level_enum> merged_levels_;
  std::size_t console_bytes_ = 0;    // of merged_, for the console
  std::size_t console_records_ = 0;  // likewise
  bool console_reported_ = false;    // merged_ ends with the line about the console
  std::vector<std::size_t> next_;  // per lane: its first record not yet merged
  std::string coloured_;
  std::vector<std::uint32_t> coloured_ends_;
  std::string own_;
  std::unique_ptr<spdlog::formatter> own_formatter_;

  std::thread thread_;
};

// Puts `writer` behind every logger, for the rest of the process. False when one is there already.
bool install_writer(std::unique_ptr<LogWriter> writer);

// On a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) the installed writer writes what it
// has not written yet (write_pending_from_signal()), then the signal ends the process as it would
// have.
void catch_fatal_signals();

// Starts the log writer for `dir` (and standard output when `console`) behind every logger.
// Returns false with `error` set when the file cannot be set up (nothing changes then), or when a
// writer is already installed.
bool log_init_in(const std::filesystem::path& dir, std::string& error, bool console = true);

}  // namespace brisvane::logs
