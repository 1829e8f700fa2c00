// The writes of the report tables (report_records, the daily report_income and report_statistics rows,
// the income and cash histories), beside the queries that read them. Callers map their messages to
// these rows; nothing here knows where a row came from.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The clock of a statistic's day; an empty one is the system clock.
using DayClock = std::function<std::chrono::system_clock::time_point()>;

// The calendar day of a statistic: the UTC date of `now` ("YYYY-MM-DD"), the clock of DATE(createTime).
std::string statistic_day(std::chrono::system_clock::time_point now);

// The statistic stores: the failure text, or nothing when stored. A daily row (one per device, script
// and day) has its figures replaced when it exists, else is inserted; the check and the write are one
// step for the whole process, and the rows of one key wait for each other before they ask the pool
// for a connection. The day is read from `clock` when the check runs (after that wait, on every try).
// report_income_history, then the day's report_income row.
net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, const StatisticKey& key,
                                                        std::int64_t coin, double cash, DayClock clock = {});
// report_cash_history.
net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, const StatisticKey& key,
                                                      CashEntry entry);
// The day's report_statistics row with `content` (compact JSON).
net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, const StatisticKey& key,
                                                           std::string content, DayClock clock = {});

// A store whose statement never reached the server (db::DbError::is_unsent: the pool busy, the
// server out of reach or just restarted) is tried again after a pause that grows from the first to
// the longest, for at most STORE_RETRY_LIMIT in all, so a row answered as received survives a short
// outage of the database. A failure after the statement was sent is never repeated.
inline constexpr std::chrono::seconds STORE_RETRY_LIMIT{30};
inline constexpr std::chrono::milliseconds STORE_RETRY_FIRST_PAUSE{50};
inline constexpr std::chrono::milliseconds STORE_RETRY_LONGEST_PAUSE{1000};

struct RetryPacing {
  std::chrono::milliseconds first = STORE_RETRY_FIRST_PAUSE;
  std::chrono::milliseconds longest = STORE_RETRY_LONGEST_PAUSE;
  std::chrono::milliseconds limit = STORE_RETRY_LIMIT;
};

// The two lines of a store that had to wait for the database: its first retry (Warn), and its end
// after `retries` retries (`error` null: stored, Info; else given up with that error, Warn).
void log_store_retry(const char* what, const db::DbError& error);
void log_store_retry_end(const char* what, int retries, const db::DbError* error);

inline bool is_unsent(const db::DbError& e) { return e.is_unsent(); }

// Awaits `attempt()` (statements through the pool, each taking and giving back its connection) again
// while it fails with a DbError that `retryable` takes (by default: unsent), pausing between tries
// with no connection held; gives up when the next pause would end past `pacing.limit` after the first
// try began. Every other error, and the last retryable one, propagates.
template <class T, class Attempt, class Retryable = bool (*)(const db::DbError&)>
net::awaitable<T> retry_unsent(Attempt attempt, const char* what, RetryPacing pacing = {},
                               Retryable retryable = &is_unsent) {
  const auto give_up_at = std::chrono::steady_clock::now() + pacing.limit;
  auto pause = pacing.first;
  std::optional<net::steady_timer> timer;
  for (int retries = 0;; ++retries) {
    std::optional<T> result;
    try {
      T value = co_await attempt();
      result.emplace(std::move(value));
    } catch (const db::DbError& e) {
      if (!retryable(e) || std::chrono::steady_clock::now() + pause > give_up_at) {
        if (retries > 0) log_store_retry_end(what, retries, &e);
        throw;
      }
      if (retries == 0) log_store_retry(what, e);
    }
    if (result) {
      if (retries > 0) log_store_retry_end(what, retries, nullptr);
      co_return std::move(*result);
    }
    if (!timer) timer.emplace(co_await net::this_coro::executor);
    timer->expires_after(pause);
    co_await timer->async_wait(net::use_awaitable);
    pause = std::min(pause * 2, pacing.longest);
  }
}

// Runs the INSERT `sql` into `table` (keyed by an AUTO_INCREMENT `id`) so that its rows are stored
// once across lost connections and restarts of the server. The statement runs in a transaction of
// its own: a try cut off before its COMMIT was sent left nothing behind and is made again; a try cut
// off in its COMMIT is looked up by the first id it inserted (waiting on the row's lock while the
// server may still be finishing it) and made again only when that row is not there. Statements that
// never reached the server are tried again as retry_unsent does, within `pacing`; a refusal by the
// server is not. Throws the last error.
net::awaitable<void> insert_once(const db::DbPool& pool, std::string_view table, const std::string& sql,
                                 const db::Params& params, const char* what, RetryPacing pacing = {});

}  // namespace brisvane::http_server_units::report
