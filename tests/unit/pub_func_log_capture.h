// Records every log line (level and text) while alive.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logs/logs.h"

namespace brisvane::test {

class CapturedLogs {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  CapturedLogs() : sink_(std::make_shared<Sink>()) { logs::add_sink(sink_); }
  ~CapturedLogs() { logs::remove_sink(sink_); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  bool mentions(const std::string& part) const {
    for (const auto& l : lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  // Index of the first line equal to `text`, or -1.
  long index_of(const std::string& text) const {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].text == text) return static_cast<long>(i);
    return -1;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace brisvane::test
