// A statistic's arrival: its number, which orders the figures of its daily row (later statistics have
// larger numbers), and its time, which gives the row's createTime and day. The time is the database's
// clock (see store_tables.h), carried on by the steady clock from its last reading, so a host clock
// that is off or jumps never moves a statistic to another day (the host's UTC until the clock was
// first read). An arrival taken when a frame is read keeps that moment; its time is reckoned when its
// store starts, from a clock read at most DATABASE_CLOCK_MAX_AGE before.
#pragma once

#include "mysql_process/db.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::report {

struct Arrival {
  Arrival() = default;
  // A number taken before (take_arrival()); the time is taken when the store starts.
  Arrival(std::uint64_t n) : number(n) {}  // NOLINT(google-explicit-constructor): the plain number
  Arrival(std::uint64_t n, std::chrono::sys_seconds t) : number(n), time(t) {}
  std::uint64_t number = 0;  // 0: taken when the store starts
  std::optional<std::chrono::sys_seconds> time;
  std::optional<std::chrono::steady_clock::time_point> taken_at;  // the moment whose time it is
};

// The next arrival number of the process.
std::uint64_t take_arrival();
// A statistic that arrives now: the next number and this moment.
Arrival take_arrival(const db::DbPool& pool);
// `arrival` with what it lacks taken now: the number, and the time of its moment (or of now) by
// `pool`'s database's clock as known.
Arrival complete_arrival(const db::DbPool& pool, Arrival arrival);

// The database's UTC time at `at` (default: now), to the second (see the header's comment).
std::chrono::sys_seconds database_now(const db::DbPool& pool,
                                      std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

// A UTC time as its day, "YYYY-MM-DD", and as a TIMESTAMP parameter, "YYYY-MM-DD HH:MM:SS".
std::string day_text(std::chrono::sys_seconds time);
std::string time_text(std::chrono::sys_seconds time);

}  // namespace brisvane::http_server_units::report
