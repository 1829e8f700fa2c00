// A store that could not reach the database is tried again within its one deadline (StoreDeadline);
// the lines a store logs while it waits.
#pragma once

#include "http_server_units/report/store_deadline.h"
#include "http_server_units/report/store_errors.h"
#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// The lines of a store that had to wait for the database: its first retry (Warn), and its end after
// `retries` retries (`error` null: stored, Info; else given up with that error, Warn). A store that met
// only lock conflicts of concurrent writers (expected now and then) logs one Info line at its first.
void log_store_retry(const char* what, const db::DbError& error);
void log_store_retry_end(const char* what, int retries, const db::DbError* error);
void log_store_conflict(const char* what, const db::DbError& error);

// Awaits `attempt()` (statements through the pool, each taking and giving back its connection) again
// while it fails with a DbError that `retryable` takes (by default: unsent), pausing between tries
// with no connection held; gives up when the next pause would end past `deadline.give_up_at()` (its
// first try begins the deadline, a lost connection that `retryable` took extends it). Every other
// error, and the last retryable one, propagates.
template <class T, class Attempt, class Retryable = bool (*)(const db::DbError&)>
net::awaitable<T> retry_unsent(Attempt attempt, const char* what, StoreDeadline& deadline,
                               Retryable retryable = &is_unsent) {
  deadline.begin(StoreDeadline::Clock::now());
  auto pause = deadline.pacing().first;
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
      const auto now = StoreDeadline::Clock::now();
      if (again && e.is_connection_lost()) deadline.connection_lost(now);
      if (!again || now + pause > deadline.give_up_at()) {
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
    pause = std::min(pause * 2, deadline.pacing().longest);
  }
}

}  // namespace brisvane::http_server_units::report
