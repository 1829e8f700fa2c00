// The pool's idle keeper: a timer on the DB thread pool that holds the pool weakly and agrees with the
// server's idle limit (see PoolOptions::keepalive_interval). It takes the idle connections that have
// been silent for a while out of the idle list and pings them on the DB thread pool, outside the lock;
// meanwhile they count as in use. A live one goes to the first waiter, or back among the idle ones
// where its idle spell puts it (a ping does not make it recently used); a dead one is dropped and the
// pool opens connections back up to its minimum. It also closes the idle connections beyond the
// minimum past the idle timeout, and replaces idle ones past their lifetime.
#include "mysql_process/impl/pool_impl.h"

#include <algorithm>
#include <mutex>

namespace brisvane::db {

using impl::Clock;
using impl::Connection;
using impl::ConnPtr;
using impl::Waiter;
using impl::close_later;
using impl::resume_later;

std::chrono::milliseconds PoolImpl::keepalive_interval() const {
  using namespace std::chrono_literals;
  if (options_.keepalive_interval > 0ms) return options_.keepalive_interval;
  return std::chrono::milliseconds(std::max(options_.idle_session_timeout, std::chrono::seconds(1))) / 3;
}

void PoolImpl::arm_keeper() {
  using namespace std::chrono_literals;
  keeper_.expires_after(std::max(keepalive_interval() / 2, 1ms));
  keeper_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->keep_idle();
      self->arm_keeper();
    }
  });
}

// One round of the keeper.
void PoolImpl::keep_idle() {
  const auto now = Clock::now();
  const auto silent = keepalive_interval() / 2;
  std::vector<ConnPtr> to_ping;
  std::vector<ConnPtr> to_close;
  unsigned refills = 0;
  // A lifetime of zero leaves only connections that no caller has used since they were opened in the
  // idle list (give_back closes the others), and those are new whatever the lifetime, as in give_back:
  // otherwise each round would close and reopen the minimum.
  const bool lifetime_counts = options_.max_lifetime > std::chrono::seconds(0);
  {
    std::lock_guard lock(mutex_);
    close_idle_extras_locked(now, to_close);
    for (auto it = idle_.begin(); it != idle_.end();) {
      Connection& c = **it;
      const bool expired = c.is_broken() || (lifetime_counts && now - c.created() >= options_.max_lifetime);
      if (!expired && now - c.last_used() < silent) {
        ++it;
        continue;
      }
      if (expired) --open_;
      (expired ? to_close : to_ping).push_back(std::move(*it));
      it = idle_.erase(it);
    }
    if (open_ < min_open()) {
      refills = min_open() - open_;
      open_ += refills;  // the refills' slots
    }
  }
  close_later(std::move(to_close));
  for (unsigned i = 0; i < refills; ++i) start_refill();
  for (auto& conn : to_ping) {
    spawn(db_thread_pool().get_executor(), "pool keepalive", ping_idle(weak_from_this(), std::move(conn)));
  }
}

// Pings a connection that the keeper took from the idle list and hands it back (the pool may have
// ended meanwhile: it then closes here, on the DB thread pool).
net::awaitable<void> PoolImpl::ping_idle(std::weak_ptr<PoolImpl> weak, ConnPtr conn) {
  bool alive = false;
  try {
    alive = co_await conn->ping();
  } catch (const DbError&) {
  }
  if (!alive) conn.reset();
  if (auto self = weak.lock()) self->keep_back(std::move(conn));
}

// A connection the keeper pinged comes back (null: it was dead and is closed).
void PoolImpl::keep_back(ConnPtr conn) {
  if (!conn) {
    give_back(nullptr, nullptr);
    return;
  }
  std::shared_ptr<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      granted = pop_waiter_locked(waiters_.begin());
      granted->conn = std::move(conn);
    } else {
      // The idle list stays in the order of the idle spells, for close_idle_extras_locked.
      const auto since = conn->idle_since();
      auto pos = std::find_if(idle_.begin(), idle_.end(), [&](const ConnPtr& c) { return c->idle_since() > since; });
      idle_.insert(pos, std::move(conn));
    }
  }
  if (granted) resume_later(granted->executor, std::move(granted->resume));
}

}  // namespace brisvane::db
