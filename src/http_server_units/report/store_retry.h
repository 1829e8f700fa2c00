// A store that could not reach the database is tried again, within one total bound; one cut off after
// it was sent is made again only where the row itself decides, and an outcome that stays open is named,
// never replayed. What tells the kinds of failure apart, and the lines a store logs while it waits.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// An optional text as a bound parameter: NULL when absent.
inline db::Param text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// How a stored row is named in the lines of its store: "device_id=…, script_name=…, serial=…".
std::string store_identity_text(const std::string& device_id, const std::optional<std::string>& script_name,
                                const std::string& serial);

// A store whose statement never reached the server (db::DbError::is_unsent: the pool busy, the
// server out of reach or just restarted) is tried again after a pause that grows from the first to
// the longest, for STORE_RETRY_LIMIT after its first try. After a lost connection it may go on until
// `settle` after the loss (the server ends a lost try idle in its transaction after the pool's
// idle_session_timeout, and its locks hold the try made again until then), but never past
// `total()` after its first try, however often connections are lost.
inline constexpr std::chrono::seconds STORE_RETRY_LIMIT{30};
inline constexpr std::chrono::milliseconds STORE_RETRY_FIRST_PAUSE{50};
inline constexpr std::chrono::milliseconds STORE_RETRY_LONGEST_PAUSE{1000};

struct RetryPacing {
  std::chrono::milliseconds first = STORE_RETRY_FIRST_PAUSE;
  std::chrono::milliseconds longest = STORE_RETRY_LONGEST_PAUSE;
  std::chrono::milliseconds limit = STORE_RETRY_LIMIT;
  // After a lost connection: the lock wait and the idle session limit of the pool's defaults, and a margin.
  std::chrono::milliseconds settle{std::chrono::seconds(70)};

  // No try starts later than this after the first one began.
  std::chrono::milliseconds total() const { return limit + settle; }

  // The pacing for the stores of a pool opened with `options`: `settle` from its lock wait and idle
  // session limit.
  static RetryPacing for_options(const db::PoolOptions& options);
  static RetryPacing for_pool(const db::DbPool& pool) { return for_options(pool.options()); }
};

// The longest one store of a pool opened with `options` can take once it has its turn: its total
// bound, and one try begun just before it ends (a connection waited for and opened, a statement
// that runs until the read timeout, and the lock waits of a check and its write).
std::chrono::milliseconds store_worst_case(const db::PoolOptions& options);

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

// An error of the server's state rather than of the values sent: a lock conflict, a full lock
// table, disk or table, a read-only server, a statement interrupted or over its time. The same
// values may be stored later.
bool is_server_state_error(const db::DbError& e);

// The server refused the values sent: neither lost on the way, nor unsent, nor an error of its state.
inline bool is_refusal(const db::DbError& e) {
  return e.kind() == db::DbErrorKind::Database && !e.is_connection_lost() && !e.is_unsent() &&
         !is_server_state_error(e);
}

// A store given up while a COMMIT it sent is still open: its rows may or may not be stored.
class OutcomeUnknown : public db::DbError {
 public:
  explicit OutcomeUnknown(const db::DbError& last)
      : db::DbError(last.kind(), last.code(), std::string("outcome unknown: ") + last.what()) {}
};

// The failure text of a store given up with its outcome open: `step`, the row's identity
// (store_identity_text) in brackets, and the error.
std::string unknown_outcome_text(std::string_view step, std::string_view identity, const OutcomeUnknown& e);

// Awaits `attempt()` (statements through the pool, each taking and giving back its connection) again
// while it fails with a DbError that `retryable` takes (by default: unsent), pausing between tries
// with no connection held; gives up when the next pause would end past `pacing.limit` after the first
// try began, or, once `retryable` took a lost connection, past `pacing.settle` after the last such
// loss, and never past `pacing.total()`. Every other error, and the last retryable one, propagates.
template <class T, class Attempt, class Retryable = bool (*)(const db::DbError&)>
net::awaitable<T> retry_unsent(Attempt attempt, const char* what, RetryPacing pacing = {},
                               Retryable retryable = &is_unsent) {
  const auto start = std::chrono::steady_clock::now();
  auto give_up_at = start + pacing.limit;
  const auto total_at = start + pacing.total();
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
      if (again && e.is_connection_lost()) give_up_at = std::min(std::max(give_up_at, now + pacing.settle), total_at);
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

}  // namespace brisvane::http_server_units::report
