// Logging: named loggers per module target that all write through one shared sink set.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>

namespace brisvane::logs {

// The logger of a module target such as "brisvane::task_scheduler"; created on first use.
// Before log_init() records go to the shared sink set, which is empty (nothing is written).
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Console and ./logs/run.log, rolled above 20 MiB.
void log_init();

// Adds or removes a sink on every logger (tests capture records this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Escapes control characters (and backslash) of outside text so it cannot forge log lines.
std::string esc(std::string_view outside);

// A masked form of a secret such as a user token: the first 4 characters and "…".
std::string mask(std::string_view secret);

}  // namespace brisvane::logs
