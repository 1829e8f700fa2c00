// A statistic's arrival: its number, which orders the figures of its daily row (later statistics have
// larger numbers), and its time, which gives the row's createTime and day. The time is the database's
// clock, read with the store tables and carried on by the steady clock, so a host clock that is off or
// jumps never moves a statistic to another day (the host's UTC until the clock was first read).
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
};

// The next arrival number of the process.
std::uint64_t take_arrival();
// A statistic that arrives now in `pool`'s database: the next number and the database's time.
Arrival take_arrival(const db::DbPool& pool);
// `arrival` with what it lacks taken now.
Arrival complete_arrival(const db::DbPool& pool, Arrival arrival);

// The database's UTC time now, to the second (see the header's comment).
std::chrono::sys_seconds database_now(const db::DbPool& pool);

// A UTC time as its day, "YYYY-MM-DD", and as a TIMESTAMP parameter, "YYYY-MM-DD HH:MM:SS".
std::string day_text(std::chrono::sys_seconds time);
std::string time_text(std::chrono::sys_seconds time);

}  // namespace brisvane::http_server_units::report
