// Collects the records of every logger while alive (level and message), for assertions.
#pragma once

#include "logs/logs.h"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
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

  std::vector<Record> records() const {
    std::lock_guard lock(sink_->m);
    return sink_->records;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& r : records())
      if (r.level == level && r.text == text) return true;
    return false;
  }
  bool contains(const std::string& part) const {
    for (const auto& r : records())
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(sink_->m);
    sink_->records.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex m;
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
