// The log file sink: appends to <dir>/run.log, flushes every record, and after a record that
// takes the file beyond the size limit rolls it: run8.log -> run9.log, ..., run.log -> run0.log
// (index 0 newest, the oldest beyond run9.log deleted), then opens a fresh run.log.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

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

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  void roll();

  std::filesystem::path dir_;
  std::uint64_t max_size_;
  int rolled_files_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// The two line formats: date, time with milliseconds, " - ", the level word (ERROR, WARN, INFO,
// DEBUG, TRACE), ": ", the message. The console one colours the whole line on a terminal.
std::unique_ptr<spdlog::formatter> make_file_formatter();
std::unique_ptr<spdlog::formatter> make_console_formatter();

// Builds the console sink and the file sink for `dir` and adds them to every logger. Returns
// false with `error` set when the file cannot be set up (nothing is added then).
bool log_init_in(const std::filesystem::path& dir, std::string& error);

}  // namespace brisvane::logs
