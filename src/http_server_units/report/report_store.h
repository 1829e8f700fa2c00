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
// each refusal is logged with its own text and the other rows are stored; a batch whose COMMIT may
// have taken effect is never replayed (its rows are logged as of unknown outcome). Logs every
// outcome; never throws.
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
// and day) has its figures replaced when it exists, else is inserted: the check (a locking read of
// the device's rows of the day) and the write are one transaction, and the statistics of one device
// and table wait for each other in the process before they ask the pool for a connection. The day is
// read from `clock` when the check runs (after that wait, on every try).
// report_income_history, then the day's report_income row.
net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, const StatisticKey& key,
                                                        std::int64_t coin, double cash, DayClock clock = {});
// report_cash_history.
net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, const StatisticKey& key,
                                                      CashEntry entry);
// The day's report_statistics row with `content` (compact JSON).
net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, const StatisticKey& key,
                                                           std::string content, DayClock clock = {});

// What the stores need to know of their tables, read once at start (check_store_tables): a table on
// an engine without transactions cannot have a try cut off after its write made again, and a daily
// table without its device index is read without naming one.
struct StoreTable {
  bool transactional = true;
  bool has_device_index = true;
};
// Reads the engines and indexes of the report tables; names each table on an engine without
// transactions, and each daily table without its device index, once (Warn). Never throws: a table
// that cannot be read keeps the defaults.
net::awaitable<void> check_store_tables(db::DbPool pool);
// What check_store_tables found of `table` (the defaults when it has not run).
StoreTable store_table(std::string_view table);

// A store whose statement never reached the server (db::DbError::is_unsent: the pool busy, the
// server out of reach or just restarted) is tried again after a pause that grows from the first to
// the longest, for at most STORE_RETRY_LIMIT in all, so a row answered as received survives a short
// outage of the database. A store cut off after it was sent is made again only where the row itself
// decides (see insert_once and the daily rows); it may then go on until `settle` after the loss: the
// server ends a lost try idle in its transaction after the pool's idle_session_timeout, and its
// locks hold the try made again until then.
inline constexpr std::chrono::seconds STORE_RETRY_LIMIT{30};
inline constexpr std::chrono::milliseconds STORE_RETRY_FIRST_PAUSE{50};
inline constexpr std::chrono::milliseconds STORE_RETRY_LONGEST_PAUSE{1000};

struct RetryPacing {
  std::chrono::milliseconds first = STORE_RETRY_FIRST_PAUSE;
  std::chrono::milliseconds longest = STORE_RETRY_LONGEST_PAUSE;
  std::chrono::milliseconds limit = STORE_RETRY_LIMIT;
  // After a lost connection: the lock wait and the idle session limit of the pool's defaults, and a margin.
  std::chrono::milliseconds settle{std::chrono::seconds(70)};

  // The pacing for the stores of `pool`: `settle` from its lock wait and idle session limit.
  static RetryPacing for_pool(const db::DbPool& pool);
};

// The lines of a store that had to wait for the database: its first retry (Warn), and its end after
// `retries` retries (`error` null: stored, Info; else given up with that error, Warn). A store that met
// only lock conflicts of concurrent writers (expected now and then) logs one Info line at its first.
void log_store_retry(const char* what, const db::DbError& error);
void log_store_retry_end(const char* what, int retries, const db::DbError* error);
void log_store_conflict(const char* what, const db::DbError& error);

constexpr unsigned LOCK_WAIT_TIMEOUT = 1205;  // ER_LOCK_WAIT_TIMEOUT: the statement alone is undone
constexpr unsigned LOCK_DEADLOCK = 1213;      // ER_LOCK_DEADLOCK: the transaction is rolled back

// A lock wait that timed out or a deadlock: the server undid what the transaction's try did (or, for a
// lock wait, its statement, the rest being rolled back by the caller); trying again is safe.
inline bool is_lock_conflict(const db::DbError& e) {
  return !e.is_connection_lost() && (e.code() == LOCK_WAIT_TIMEOUT || e.code() == LOCK_DEADLOCK);
}

inline bool is_unsent(const db::DbError& e) { return e.is_unsent(); }

// A refusal by the server: neither lost on the way nor unsent.
inline bool is_refusal(const db::DbError& e) {
  return e.kind() == db::DbErrorKind::Database && !e.is_connection_lost() && !e.is_unsent();
}

// A store given up while a COMMIT it sent is still open: its rows may or may not be stored.
class OutcomeUnknown : public db::DbError {
 public:
  explicit OutcomeUnknown(const db::DbError& last)
      : db::DbError(last.kind(), last.code(), std::string("outcome unknown: ") + last.what()) {}
};

// Awaits `attempt()` (statements through the pool, each taking and giving back its connection) again
// while it fails with a DbError that `retryable` takes (by default: unsent), pausing between tries
// with no connection held; gives up when the next pause would end past `pacing.limit` after the first
// try began, or past `pacing.settle` after the last lost connection that `retryable` took. Every other
// error, and the last retryable one, propagates.
template <class T, class Attempt, class Retryable = bool (*)(const db::DbError&)>
net::awaitable<T> retry_unsent(Attempt attempt, const char* what, RetryPacing pacing = {},
                               Retryable retryable = &is_unsent) {
  auto give_up_at = std::chrono::steady_clock::now() + pacing.limit;
  auto pause = pacing.first;
  std::optional<net::steady_timer> timer;
  bool warned = false;
  bool conflicted = false;
  for (int retries = 0;; ++retries) {
    std::optional<T> result;
    try {
      T value = co_await attempt();
      result.emplace(std::move(value));
    } catch (const db::DbError& e) {
      const bool again = retryable(e);
      const auto now = std::chrono::steady_clock::now();
      if (again && e.is_connection_lost()) give_up_at = std::max(give_up_at, now + pacing.settle);
      if (!again || now + pause > give_up_at) {
        if (retries > 0) log_store_retry_end(what, retries, &e);
        throw;
      }
      if (is_lock_conflict(e)) {
        if (!warned && !conflicted) log_store_conflict(what, e);
        conflicted = true;
      } else if (!warned) {
        log_store_retry(what, e);
        warned = true;
      }
    }
    if (result) {
      if (warned) log_store_retry_end(what, retries, nullptr);
      co_return std::move(*result);
    }
    if (!timer) timer.emplace(co_await net::this_coro::executor);
    timer->expires_after(pause);
    co_await timer->async_wait(net::use_awaitable);
    pause = std::min(pause * 2, pacing.longest);
  }
}

// The columns (fixed names) that tell a stored row apart beside its id, and their values in the first
// row an INSERT writes. Compared with <=>, so a NULL matches a NULL.
struct RowIdentity {
  std::vector<std::string_view> columns;
  db::Params values;
};

// Runs the INSERT `sql` into `table` (keyed by an AUTO_INCREMENT `id`) so that its rows are stored
// once across lost connections and restarts of the server. The statement runs in a transaction of
// its own: a try cut off before its COMMIT was sent left nothing behind and is made again; a try cut
// off in its COMMIT is looked up by the first id it inserted together with `identity` (a locking read,
// which waits while the server may still be finishing it) and made again only when no such row is
// there. A lock conflict before the COMMIT is tried again; statements that never reached the server
// are tried again as retry_unsent does. A refusal by the server is not. Throws the last error, as
// OutcomeUnknown while a COMMIT's outcome is still open (or the table has no transactions and the
// INSERT may have run).
net::awaitable<void> insert_once(const db::DbPool& pool, std::string_view table, const std::string& sql,
                                 const db::Params& params, RowIdentity identity, const char* what,
                                 std::optional<RetryPacing> pacing = {});

}  // namespace brisvane::http_server_units::report
