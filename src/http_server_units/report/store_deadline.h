// One store's bound on its tries: a store whose statements could not reach the database is tried
// again after a pause that grows from the first to the longest, for STORE_RETRY_LIMIT after its first
// try; after a lost connection it may go on until `settle` after the loss (the server ends a lost try
// idle in its transaction after the pool's idle_session_timeout, and its locks hold the try made again
// until then), but never past `total()` after its first try. The deadline is taken at the first try
// and shared by every loop and every row the store runs. It is checked before every step of a try: a
// statement, or one round trip of a batch (whose statements the server runs as one step, so a batch
// cut into round trips by the packet limit is as many steps). A daily row's round runs under the
// earliest deadline of its writes.
#pragma once

#include "mysql_process/db.h"

#include <chrono>
#include <optional>

namespace brisvane::http_server_units::report {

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

// The deadline of one store (used by one coroutine at a time).
class StoreDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StoreDeadline(RetryPacing pacing = {}) : pacing_(pacing) {}
  // The pool's pacing, or `pacing` when given.
  static StoreDeadline for_pool(const db::DbPool& pool, const std::optional<RetryPacing>& pacing = {}) {
    return StoreDeadline(pacing ? *pacing : RetryPacing::for_pool(pool));
  }

  const RetryPacing& pacing() const { return pacing_; }
  // The store's first try begins at `now` (a later call changes nothing).
  void begin(Clock::time_point now);
  // A connection was lost at `now`: tries may go on until `settle` after it, within the total bound.
  void connection_lost(Clock::time_point now);
  // The last moment at which a try may begin (after begin()).
  Clock::time_point give_up_at() const { return give_up_at_; }

 private:
  RetryPacing pacing_;
  std::optional<Clock::time_point> start_;
  Clock::time_point give_up_at_{};
};

// The longest one store of a pool opened with `options` can take: the wait for a reading of the
// tables it needs, its total bound, and one try begun just before it ends (a connection waited for
// and opened, a statement that runs until the read timeout, and the lock waits of a check and its
// write; no statement of a try starts past the bound).
std::chrono::milliseconds store_worst_case(const db::PoolOptions& options);

}  // namespace brisvane::http_server_units::report
