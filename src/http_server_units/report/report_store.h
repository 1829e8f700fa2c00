// The writes of the report tables (report_records, the daily report_income and report_statistics rows,
// the income and cash histories), beside the queries that read them. Callers map their messages to
// these rows; nothing here knows where a row came from.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// An optional text as a bound parameter: NULL when absent.
inline db::Param text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// One row of report_records.
struct ReportRow {
  std::string device_id;
  std::optional<std::string> user_token;
  std::optional<std::string> script_name;
  std::string serial;
  std::string report_type;
  std::optional<std::string> description;
  std::string content;
};

// Inserts the rows in one statement. A statement the server refused is tried again row by row, so
// each refusal is logged with its own text and the other rows are stored. Logs every outcome; never
// throws.
net::awaitable<void> insert_reports(db::DbPool pool, std::vector<ReportRow> rows);

// The columns a statistic writes into each of its tables.
struct StatisticKey {
  std::string device_id;
  std::optional<std::string> user_token;
  std::optional<std::string> script_name;
  std::string serial;
  std::string statistic_type;
  std::optional<std::string> description;
};

// One row of report_cash_history.
struct CashEntry {
  std::string time;
  double change = 0;
  std::optional<double> balance;
  std::string origin;
  std::optional<std::string> description;
};

// The statistic stores: the failure text, or nothing when stored. A daily row (one per device, script
// and `day`, "YYYY-MM-DD" as DATE(createTime) gives it) has its figures replaced when it exists, else
// is inserted; the check and the write are one step for the whole process, and the rows of one key
// wait for each other before they ask the pool for a connection.
// report_income_history, then the day's report_income row.
net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, const StatisticKey& key,
                                                        std::int64_t coin, double cash, std::string day);
// report_cash_history.
net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, const StatisticKey& key,
                                                      CashEntry entry);
// The day's report_statistics row with `content` (compact JSON).
net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, const StatisticKey& key,
                                                           std::string content, std::string day);

// A statement that never reached the server (no free connection in time) is tried again, so a row
// answered as received is not dropped while the database is merely busy; a database out of reach
// for this many acquire timeouts in a row ends the store.
inline constexpr int STORE_ATTEMPTS = 5;

// Logs the retry of `what` after its `attempt`-th acquire timeout.
void log_store_retry(const char* what, int attempt);

// Awaits `attempt()` (a statement through the pool, or an acquire) again while it fails for want of
// a free connection, at most STORE_ATTEMPTS times in all; other errors and the last timeout propagate.
template <class T, class Attempt>
net::awaitable<T> while_pool_busy(Attempt attempt, const char* what) {
  for (int n = 1;; ++n) {
    std::optional<T> result;
    try {
      T value = co_await attempt();
      result.emplace(std::move(value));
    } catch (const db::DbError& e) {
      if (!e.is_acquire_timeout() || n >= STORE_ATTEMPTS) throw;
    }
    if (result) co_return std::move(*result);
    log_store_retry(what, n);
  }
}

}  // namespace brisvane::http_server_units::report
