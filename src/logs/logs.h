// Logging: named loggers per module target, all handing their records to one log writer (a
// thread that writes them in batches to the console and ./logs/run.log) and to any added sinks.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace brisvane::logs {

// The logger of a module target such as "brisvane::task_scheduler"; created on first use.
// Before log_init() records go to the added sinks only (none: nothing is written).
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Console and ./logs/run.log, rolled above 20 MiB. Records are on disk within a few milliseconds,
// warnings and errors at once; std::exit flushes, a fatal signal writes what is not written yet.
// Ends the process with status 2 when the file cannot be set up.
void log_init();

// Blocks until every record logged before the call is written (at most a few seconds): for the
// exit paths that leave without std::exit (_exit, _Exit).
void flush();

// For a fatal-signal handler: the records not written yet, written with write(2) in their order.
void write_pending_from_signal() noexcept;

// Prints `text` on `fd` (standard output or error) outside the log, waiting at most `limit` in all for a
// console that does not take it: a console nobody reads must not hold an exit path. False when not all
// of it was written.
bool print_bounded(int fd, std::string_view text,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(500)) noexcept;

// Adds or removes a sink on every logger, called in the logging thread (tests capture records this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Escapes control characters (and backslash) of outside text so it cannot forge log lines.
std::string esc(std::string_view outside);

// A masked form of a secret such as a user token: the first 4 characters and "…".
std::string mask(std::string_view secret);

}  // namespace brisvane::logs
