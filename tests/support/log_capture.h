// Collects the records of every logger while alive (level, logger target and message), for assertions.
#pragma once

#include "logs/logs.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::test {

class LogCapture {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string logger;
    std::string text;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { logs::add_sink(sink_); }
  ~LogCapture() { logs::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(sink_->m);
    return sink_->records;
  }
  // A record at `level` whose message is exactly `text`.
  bool has(spdlog::level::level_enum level, std::string_view text) const {
    for (const auto& r : records())
      if (r.level == level && r.text == text) return true;
    return false;
  }
  // Records whose message contains `part`.
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& r : records())
      if (r.text.find(part) != std::string::npos) ++n;
    return n;
  }
  bool contains(std::string_view part) const { return count(part) > 0; }
  // Every record, a line each (for the message of a failure).
  std::string text() const {
    std::string all;
    for (const auto& r : records()) all += r.logger + ": " + r.text + "\n";
    return all;
  }
  // Index of the first record whose message is exactly `text`, or -1.
  long index_of(std::string_view text) const {
    auto all = records();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].text == text) return static_cast<long>(i);
    return -1;
  }
  void clear() {
    std::lock_guard lock(sink_->m);
    sink_->records.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex m;
    std::vector<Record> records;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(m);
      records.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                         std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace brisvane::test
