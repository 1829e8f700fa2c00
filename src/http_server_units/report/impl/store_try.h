// What the stores share inside the report unit: their logger, and one try of a transaction (its
// statements, the COMMIT, and the rollback after a failure the server answered).
#pragma once

#include "logs/logs.h"
#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace brisvane::http_server_units::report::impl {

namespace net = boost::asio;

// The retry lines' name of the statistic stores.
inline constexpr const char* STATISTIC_STORE = "保存统计信息";

// The rows come from the WebSocket intake, whose log target they keep.
const std::shared_ptr<spdlog::logger>& store_log();

// Undoes what a try's transaction did after the server answered it with an error (a lock wait that
// timed out undoes its statement alone). A failure here leaves the connection to the pool, which
// drops one still in a transaction.
inline net::awaitable<void> roll_back(db::Lease& lease) {
  try {
    co_await lease.rollback();
  } catch (const db::DbError&) {
  }
}

// How one try of a transaction ended: its error (none: committed), and whether its COMMIT went out.
struct TryEnd {
  std::optional<db::DbError> failure;
  bool committing = false;
};

// Runs `statements` (a coroutine on `lease`) and the COMMIT in one transaction. A failure the server
// answered (a refusal, a lock conflict) has the rest rolled back: nothing of the try stays.
template <class Statements>
net::awaitable<TryEnd> run_try(db::Lease& lease, Statements& statements) {
  TryEnd end;
  try {
    co_await lease.begin();
    co_await statements();
    end.committing = true;
    co_await lease.commit();
  } catch (const db::DbError& e) {
    end.failure = e;
  }
  if (end.failure && !end.failure->is_connection_lost()) co_await roll_back(lease);
  co_return end;
}

}  // namespace brisvane::http_server_units::report::impl
