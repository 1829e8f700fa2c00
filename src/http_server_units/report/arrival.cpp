#include "http_server_units/report/arrival.h"

#include "http_server_units/report/store_tables.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>

namespace brisvane::http_server_units::report {

std::uint64_t take_arrival() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Arrival take_arrival(const db::DbPool&) {
  Arrival arrival(take_arrival());
  arrival.taken_at = std::chrono::steady_clock::now();
  return arrival;
}

Arrival complete_arrival(const db::DbPool& pool, Arrival arrival) {
  if (arrival.number == 0) arrival.number = take_arrival();
  if (!arrival.time) arrival.time = database_now(pool, arrival.taken_at.value_or(std::chrono::steady_clock::now()));
  return arrival;
}

std::chrono::sys_seconds database_now(const db::DbPool& pool, std::chrono::steady_clock::time_point at) {
  using namespace std::chrono;
  const auto tables = known_store_tables(pool);
  if (!tables->clock) return floor<seconds>(system_clock::now() - duration_cast<system_clock::duration>(steady_clock::now() - at));
  const auto since = duration_cast<microseconds>(at - tables->clock->read_at);
  return floor<seconds>(tables->clock->database_time + since);
}

std::string day_text(std::chrono::sys_seconds time) { return fmt::format("{:%Y-%m-%d}", time); }

std::string time_text(std::chrono::sys_seconds time) { return fmt::format("{:%Y-%m-%d %H:%M:%S}", time); }

}  // namespace brisvane::http_server_units::report
