// Captures log records ("level|target|text") of every logger while it lives.
#pragma once

#include "logs/logs.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::test {

class ExecLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard lock(this->mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(this->mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string rec(spdlog::level::to_string_view(msg.level).data(), spdlog::level::to_string_view(msg.level).size());
    rec += '|';
    rec.append(msg.logger_name.data(), msg.logger_name.size());
    rec += '|';
    rec.append(msg.payload.data(), msg.payload.size());
    records_.push_back(std::move(rec));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<ExecLogSink>()) { logs::add_sink(sink_); }
  ~LogCapture() { logs::remove_sink(sink_); }
  std::vector<std::string> records() { return sink_->records(); }
  void clear() { sink_->clear(); }
  // Records containing `text`.
  std::size_t count(std::string_view text) {
    auto r = records();
    return static_cast<std::size_t>(
        std::count_if(r.begin(), r.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
  }
  bool has(std::string_view text) { return count(text) > 0; }

 private:
  std::shared_ptr<ExecLogSink> sink_;
};

}  // namespace brisvane::test
