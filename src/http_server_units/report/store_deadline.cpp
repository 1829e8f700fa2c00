#include "http_server_units/report/store_deadline.h"

#include "http_server_units/report/store_tables.h"

#include <algorithm>

namespace brisvane::http_server_units::report {

RetryPacing RetryPacing::for_options(const db::PoolOptions& o) {
  RetryPacing pacing;
  pacing.settle = o.lock_wait_timeout + o.idle_session_timeout + std::chrono::seconds(5);
  return pacing;
}

void StoreDeadline::begin(Clock::time_point now) {
  if (start_) return;
  start_ = now;
  give_up_at_ = now + pacing_.limit;
}

void StoreDeadline::connection_lost(Clock::time_point now) {
  begin(now);
  give_up_at_ = std::min(std::max(give_up_at_, now + pacing_.settle), *start_ + pacing_.total());
}

std::chrono::milliseconds store_worst_case(const db::PoolOptions& o) {
  const RetryPacing pacing = RetryPacing::for_options(o);
  return STORE_TABLES_WAIT + pacing.total() + o.acquire_timeout + o.connect_timeout + o.read_timeout + 2 * o.lock_wait_timeout;
}

}  // namespace brisvane::http_server_units::report
