#include "mysql_process/impl/connection.h"
#include "mysql_process/impl/on_db_thread.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <pthread.h>

namespace brisvane::db {

using impl::Clock;
using impl::Connection;
using ConnPtr = std::unique_ptr<Connection>;

namespace {

// The completion handler of a suspended caller.
struct Resume {
  virtual ~Resume() = default;
  virtual void operator()() = 0;
};

template <class Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler h) : handler(std::move(h)) {}
  void operator()() override { std::move(handler)(); }
  Handler handler;
};

// The pool's lock. Every section under it is a few pointer moves, taken by every statement of
// every thread: a waiter spins briefly before it sleeps, which saves a futex round trip for most
// contended acquisitions.
class PoolMutex {
 public:
  PoolMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~PoolMutex() { pthread_mutex_destroy(&mutex_); }
  PoolMutex(const PoolMutex&) = delete;
  PoolMutex& operator=(const PoolMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// A caller queued for a connection. Its fields are the pool's (under its lock) while it is
// queued, then solely of whoever took it from the queue until it is resumed.
struct Waiter {
  explicit Waiter(const net::any_io_executor& ex) : executor(ex), context(&net::query(ex, net::execution::context)) {}
  net::any_io_executor executor;  // the caller's
  const net::execution_context* context;
  Clock::time_point queued;
  Clock::time_point deadline;  // of the acquire timeout
  bool timed_out = false;
  ConnPtr conn;  // granted: the connection, or null when the caller opens one itself
  std::unique_ptr<Resume> resume;  // the suspended caller
};

// Resumes a suspended caller on its own executor (the waiter's). That executor counts as having
// work until the post has returned: the caller's context may otherwise finish its run() with the
// resumed caller and be destroyed while this thread is still inside the post.
void resume_later(const net::any_io_executor& ex, std::unique_ptr<Resume> resume) {
  if (!resume) return;
  auto tracked = net::prefer(ex, net::execution::outstanding_work.tracked);
  net::post(tracked, [resume = std::move(resume)] { (*resume)(); });
}

// Set while a caller resumed by the statement that handed it a connection runs: a caller resumed
// so that hands its connection on in turn posts its successor instead, which keeps the stack flat.
thread_local bool resuming_in_place = false;

// Connections are closed (a last packet to the server) on the DB thread pool.
void close_later(std::vector<ConnPtr> conns) {
  if (conns.empty()) return;
  net::post(db_thread_pool(), [conns = std::move(conns)]() mutable { conns.clear(); });
}

}  // namespace

// The right to one of the pool's connections: an open connection, or leave to open one. It goes
// back to the pool when destroyed. An empty Slot (no pool) holds nothing.
class Slot {
 public:
  Slot() = default;
  Slot(std::shared_ptr<PoolImpl> pool, ConnPtr conn, const net::execution_context* holder)
      : pool_(std::move(pool)), conn_(std::move(conn)), holder_(holder) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
      holder_ = other.holder_;
    }
    return *this;
  }
  ~Slot() { release(); }
  explicit operator bool() const { return pool_ != nullptr; }
  Connection& conn() { return *conn_; }
  ConnPtr& raw() { return conn_; }
  // Gives the slot back from a caller running on `here` that goes on at once (`goes_on`) or
  // yields first (see PoolImpl::give_back).
  void release_on(const net::any_io_executor& here, bool goes_on);

 private:
  void release();
  std::shared_ptr<PoolImpl> pool_;
  ConnPtr conn_;
  const net::execution_context* holder_ = nullptr;  // the context of the caller that took it
};

// A freed connection goes to the first waiter, or to a waiter of the freeing caller's own
// execution context when the first waiter's context holds a connection that will come free there
// (and the first waiter has waited less than an eighth of the acquire timeout): under load the
// threads that run statements keep their connections, and no statement hops to another thread.
// A waiter on the executor of the statement that freed the connection is resumed by that statement
// in place, before it goes on with its result: the connection goes straight on to its next
// statement, without an idle spell in the executor's queue.
// The keeper, a timer on the DB thread pool that holds the pool weakly, agrees with the server's idle
// limit (see PoolOptions::keepalive_interval): it takes the idle connections that have been silent
// for a while out of the idle list and pings them on the DB thread pool, outside the lock; meanwhile
// they count as in use. A live one goes to the first waiter, or back among the idle ones where its
// idle spell puts it (a ping does not make it recently used); a dead one is dropped and the pool
// opens connections back up to its minimum. It also closes the idle connections beyond the minimum
// past the idle timeout, and replaces idle ones past their lifetime.
class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(PoolOptions options) : options_(std::move(options)) {}
  ~PoolImpl() = default;  // idle connections close with idle_

  const PoolOptions& options() const { return options_; }

  unsigned min_open() const { return std::max(1u, std::min(options_.min_connections, options_.max_connections)); }

  void fill_blocking() {
    std::vector<ConnPtr> opened;
    opened.push_back(Connection::open_blocking(options_));  // the first failure is the pool's
    while (opened.size() < min_open()) {
      try {
        opened.push_back(Connection::open_blocking(options_));
      } catch (const DbError&) {
        break;  // the pool opens more on demand
      }
    }
    std::lock_guard lock(mutex_);
    open_ += static_cast<unsigned>(opened.size());
    for (auto& c : opened) idle_.push_back(std::move(c));
  }

  // A slot at once when the pool has one and nobody waits; an empty Slot otherwise. An idle
  // connection last used on the caller's execution context is preferred (its socket is still
  // registered there).
  Slot try_take(const net::any_io_executor& ex) {
    if (queued_.load(std::memory_order_relaxed) != 0) return Slot();  // rechecked when queueing
    const net::execution_context* here = &net::query(ex, net::execution::context);
    ConnPtr conn;
    {
      std::lock_guard lock(mutex_);
      if (!grab_locked(here, conn)) return Slot();
    }
    return Slot(shared_from_this(), std::move(conn), here);
  }

  // A slot within the acquire timeout (after try_take found none).
  net::awaitable<Slot> take() {
    auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
    co_await queue(waiter);
    if (waiter->timed_out) throw acquire_timeout();
    co_return Slot(shared_from_this(), std::move(waiter->conn), waiter->context);
  }

  // A statement on a slot of the caller's own, run on the caller's executor.
  net::awaitable<QueryResult> run_statement(std::string sql, Params params) {
    auto ex = co_await net::this_coro::executor;
    Slot slot = try_take(ex);
    if (!slot) slot = co_await take();
    if (needs_ready(slot.raw())) co_await ready(slot.raw());
    QueryResult result;
    std::exception_ptr error;
    try {
      result = co_await slot.conn().run(sql, params);
    } catch (...) {
      error = std::current_exception();
    }
    const bool waited = slot.conn().waited();
    slot.release_on(ex, waited);  // back to the pool before this caller yields
    if (!waited) co_await impl::yield_to_executor();
    if (error) std::rethrow_exception(error);
    co_return result;
  }

  // Whether a connection needs work before its statement: none open yet, lost, past its lifetime,
  // idle long enough to be pinged, or its socket shows that the server has gone (after a restart of
  // the server every idle connection has; a statement written into one would fail with an unknown
  // outcome, so it is found out here, by one poll without waiting, before anything is sent).
  bool needs_ready(const ConnPtr& conn) const {
    if (!conn || conn->is_broken()) return true;
    auto now = Clock::now();
    if (now - conn->created() >= options_.max_lifetime || now - conn->last_used() >= options_.ping_after_idle) {
      return true;
    }
    return conn->check_idle_socket();
  }

  // Makes a slot's connection usable: renews it when lost or past its lifetime, pings it after an
  // idle spell or unasked input, opens one for an empty slot (on the DB thread pool). Throws
  // DbError, unsent; the slot stays the caller's.
  net::awaitable<void> ready(ConnPtr& conn) {
    auto now = Clock::now();
    std::vector<ConnPtr> to_close;
    if (conn && (conn->is_broken() || now - conn->created() >= options_.max_lifetime)) {
      to_close.push_back(std::move(conn));
    }
    if (conn && (conn->wants_ping() || now - conn->last_used() >= options_.ping_after_idle)) {
      bool alive = co_await conn->ping();
      if (!alive) to_close.push_back(std::move(conn));
    }
    close_later(std::move(to_close));
    if (!conn) {
      auto open = [this] { return Connection::open_blocking(options_); };
      conn = co_await impl::on_db_thread(std::move(open));
    }
  }

  // A connection (or the leave to open one, when `conn` is null) comes back from a holder on
  // `holder` (null: not taken by a caller). Keeps at least the minimum of connections open.
  // `here`: the executor of a caller that goes on without yielding; a waiter of that same
  // executor that gets the connection is resumed before this returns (see the class comment).
  // A caller that yields posts its waiter instead, which so stays behind it.
  void give_back(ConnPtr conn, const net::execution_context* holder, const net::any_io_executor* here = nullptr) {
    std::shared_ptr<Waiter> granted;
    std::vector<ConnPtr> to_close;
    bool refill = false;
    auto now = Clock::now();
    // Past its lifetime once a caller has used it: one a refill has just opened (no holder) is new,
    // whatever the lifetime, or a lifetime of zero would open and close connections without end.
    const bool expired = conn && holder != nullptr && now - conn->created() >= options_.max_lifetime;
    if (conn && (conn->is_broken() || conn->in_transaction || expired)) {
      to_close.push_back(std::move(conn));
    }
    {
      std::lock_guard lock(mutex_);
      release_locked(holder);
      if (!waiters_.empty()) {
        granted = pop_waiter_locked(pick_locked(holder, now));
        granted->conn = std::move(conn);
      } else if (conn) {
        conn->touch();
        idle_.push_back(std::move(conn));
        close_idle_extras_locked(now, to_close);
      } else {
        --open_;
        if (open_ < min_open()) {
          ++open_;  // the refill's slot
          refill = true;
        }
      }
    }
    close_later(std::move(to_close));
    if (refill) start_refill();
    if (!granted) return;
    if (here != nullptr && !resuming_in_place && granted->executor == *here && granted->resume) {
      resuming_in_place = true;
      struct Reset {
        ~Reset() { resuming_in_place = false; }
      } reset;
      auto resume = std::move(granted->resume);
      (*resume)();
      return;
    }
    resume_later(granted->executor, std::move(granted->resume));
  }

  PoolStats stats() {
    std::lock_guard lock(mutex_);
    return PoolStats{open_, static_cast<unsigned>(idle_.size()), waiters_.size()};
  }

  // Starts the keeper (see the class comment); it ends with the pool.
  void start_keeper() { arm_keeper(); }

 private:
  // Closes the idle connections beyond the minimum that have been idle for the idle timeout, the
  // longest idle first. Under the lock.
  void close_idle_extras_locked(Clock::time_point now, std::vector<ConnPtr>& to_close) {
    while (idle_.size() > options_.min_connections && open_ > min_open() &&
           now - idle_.front()->idle_since() >= options_.idle_timeout) {
      to_close.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }

  std::chrono::milliseconds keepalive_interval() const {
    using namespace std::chrono_literals;
    if (options_.keepalive_interval > 0ms) return options_.keepalive_interval;
    return std::chrono::milliseconds(std::max(options_.idle_session_timeout, std::chrono::seconds(1))) / 3;
  }

  void arm_keeper() {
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
  void keep_idle() {
    const auto now = Clock::now();
    const auto silent = keepalive_interval() / 2;
    std::vector<ConnPtr> to_ping;
    std::vector<ConnPtr> to_close;
    unsigned refills = 0;
    {
      std::lock_guard lock(mutex_);
      close_idle_extras_locked(now, to_close);
      for (auto it = idle_.begin(); it != idle_.end();) {
        Connection& c = **it;
        const bool expired = c.is_broken() || now - c.created() >= options_.max_lifetime;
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
  static net::awaitable<void> ping_idle(std::weak_ptr<PoolImpl> weak, ConnPtr conn) {
    bool alive = false;
    try {
      alive = co_await conn->ping();
    } catch (const DbError&) {
    }
    if (!alive) conn.reset();
    if (auto self = weak.lock()) self->keep_back(std::move(conn));
  }

  // A connection the keeper pinged comes back (null: it was dead and is closed).
  void keep_back(ConnPtr conn) {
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

  // Slots held per execution context (entries with a count of zero are removed). Under the lock.
  void hold_locked(const net::execution_context* context) {
    for (auto& [c, n] : held_) {
      if (c == context) {
        ++n;
        return;
      }
    }
    held_.emplace_back(context, 1);
  }
  void release_locked(const net::execution_context* context) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first != context) continue;
      if (--it->second == 0) {
        *it = held_.back();
        held_.pop_back();
      }
      return;
    }
  }
  bool holds_locked(const net::execution_context* context) const {
    return std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == context; });
  }

  // The waiter that a slot freed on `holder` goes to (see the class comment). Under the lock.
  std::deque<std::shared_ptr<Waiter>>::iterator pick_locked(const net::execution_context* holder,
                                                            Clock::time_point now) {
    auto first = waiters_.begin();
    const auto& w = **first;
    if (w.context == holder || now - w.queued >= options_.acquire_timeout / 8 || !holds_locked(w.context)) return first;
    auto own = std::find_if(first, waiters_.end(), [&](const auto& w) { return w->context == holder; });
    return own != waiters_.end() ? own : first;
  }

  // Takes a waiter from the queue; its slot counts as held by its context. Under the lock.
  std::shared_ptr<Waiter> pop_waiter_locked(std::deque<std::shared_ptr<Waiter>>::iterator it) {
    auto waiter = std::move(*it);
    waiters_.erase(it);
    queued_.store(waiters_.size(), std::memory_order_relaxed);
    hold_locked(waiter->context);
    return waiter;
  }

  // Under the lock: a slot when the pool has one and nobody waits (`conn` null: leave to open one).
  bool grab_locked(const net::execution_context* here, ConnPtr& conn) {
    if (!waiters_.empty()) return false;
    if (!idle_.empty()) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const ConnPtr& c) { return c->last_context() == here; });
      auto pos = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
      conn = std::move(*pos);
      idle_.erase(pos);
    } else if (open_ < options_.max_connections) {
      ++open_;
      conn = nullptr;
    } else {
      return false;
    }
    hold_locked(here);
    return true;
  }

  static DbError acquire_timeout() {
    return DbError::unsent(DbErrorKind::Timeout, 0, "pool timed out while waiting for an open connection");
  }

  // Suspends the caller until it has been granted a slot or the acquire timeout has passed while
  // it was still queued. It is queued in one step with its suspension, unless a slot has come
  // free meanwhile.
  net::awaitable<void> queue(std::shared_ptr<Waiter> waiter) {
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    auto suspend = [this, waiter](auto handler) {
      waiter->resume = std::make_unique<ResumeWith<decltype(handler)>>(std::move(handler));
      {
        std::lock_guard lock(mutex_);
        if (!grab_locked(waiter->context, waiter->conn)) {
          waiter->queued = Clock::now();
          waiter->deadline = waiter->queued + options_.acquire_timeout;
          waiters_.push_back(waiter);
          queued_.store(waiters_.size(), std::memory_order_relaxed);
          if (!sweeper_armed_) arm_sweeper(waiter->deadline);
          return;
        }
      }
      resume_later(waiter->executor, std::move(waiter->resume));
    };
    co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(std::move(suspend), net::use_awaitable);
  }

  // One timer serves the acquire timeouts of all waiters: they queue in order of their deadlines,
  // so it only ever waits for the first. Under the lock.
  void arm_sweeper(Clock::time_point deadline) {
    sweeper_armed_ = true;
    sweeper_.expires_at(deadline);
    sweeper_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->sweep();
    });
  }

  // Times out the waiters whose deadline has passed and that are still queued.
  void sweep() {
    std::vector<std::shared_ptr<Waiter>> expired;
    {
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      while (!waiters_.empty() && waiters_.front()->deadline <= now) {
        expired.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
        expired.back()->timed_out = true;
      }
      queued_.store(waiters_.size(), std::memory_order_relaxed);
      sweeper_armed_ = false;
      if (!waiters_.empty()) arm_sweeper(waiters_.front()->deadline);
    }
    for (auto& waiter : expired) resume_later(waiter->executor, std::move(waiter->resume));
  }

  // Opens a connection on the DB thread pool in place of one that was dropped. A failure gives up
  // the slot without another attempt (the first waiter, if any, may try to open one itself);
  // later demand opens connections again.
  void start_refill() {
    net::post(db_thread_pool(), [self = shared_from_this()] {
      ConnPtr conn;
      try {
        conn = Connection::open_blocking(self->options_);
      } catch (const DbError&) {
      }
      if (conn) {
        self->give_back(std::move(conn), nullptr);
        return;
      }
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(self->mutex_);
        if (!self->waiters_.empty()) {
          waiter = self->pop_waiter_locked(self->waiters_.begin());
        } else {
          --self->open_;
        }
      }
      if (waiter) resume_later(waiter->executor, std::move(waiter->resume));
    });
  }

  PoolOptions options_;
  PoolMutex mutex_;
  std::deque<ConnPtr> idle_;  // back: most recently used
  unsigned open_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // in arrival order, which is deadline order
  std::atomic<std::size_t> queued_{0};  // waiters_.size(), read without the lock as a hint
  std::vector<std::pair<const net::execution_context*, unsigned>> held_;
  net::steady_timer sweeper_{db_thread_pool().get_executor()};
  bool sweeper_armed_ = false;
  net::steady_timer keeper_{db_thread_pool().get_executor()};  // touched by its own handlers only
};

void Slot::release() {
  if (pool_) pool_->give_back(std::move(conn_), holder_);
  pool_.reset();
}

void Slot::release_on(const net::any_io_executor& here, bool goes_on) {
  auto pool = std::move(pool_);
  if (pool) pool->give_back(std::move(conn_), holder_, goes_on ? &here : nullptr);
}

namespace {

// Rolls back the transaction that a lease left open, then returns its connection.
net::awaitable<void> roll_back_and_release(Slot slot) {
  try {
    co_await slot.conn().run_text("ROLLBACK");
    slot.conn().in_transaction = false;
  } catch (const DbError&) {
  }
}

}  // namespace

class LeaseImpl {
 public:
  explicit LeaseImpl(Slot slot) : slot_(std::move(slot)) {}
  ~LeaseImpl() {
    if (slot_.raw() && slot_.raw()->in_transaction && !slot_.raw()->is_broken()) {
      spawn(db_thread_pool().get_executor(), "lease rollback", roll_back_and_release(std::move(slot_)));
    }
  }
  Slot& slot() { return slot_; }

 private:
  Slot slot_;
};

net::awaitable<DbPool> DbPool::open(PoolOptions options) {
  auto impl = std::make_shared<PoolImpl>(std::move(options));
  // Lambdas are named before they meet a co_await: GCC 12 destroys a closure temporary there twice.
  auto fill = [impl] { impl->fill_blocking(); };
  co_await impl::on_db_thread(std::move(fill));
  impl->start_keeper();
  co_return DbPool(std::move(impl));
}

namespace {

std::shared_ptr<PoolImpl> require_open(const std::shared_ptr<PoolImpl>& impl) {
  if (!impl) throw DbError(DbErrorKind::Io, 0, "database pool is not open");
  return impl;
}

}  // namespace

net::awaitable<QueryResult> DbPool::query(std::string sql, Params params) const {
  auto impl = require_open(impl_);
  auto result = co_await impl->run_statement(std::move(sql), std::move(params));
  co_return result;
}

net::awaitable<std::uint64_t> DbPool::execute(std::string sql, Params params) const {
  auto impl = require_open(impl_);
  auto result = co_await impl->run_statement(std::move(sql), std::move(params));
  co_return result.affected_rows;
}

net::awaitable<Lease> DbPool::acquire() const {
  auto impl = require_open(impl_);
  Slot slot = impl->try_take(co_await net::this_coro::executor);
  if (!slot) slot = co_await impl->take();
  if (impl->needs_ready(slot.raw())) co_await impl->ready(slot.raw());
  co_return Lease(std::make_shared<LeaseImpl>(std::move(slot)));
}

PoolStats DbPool::stats() const { return impl_ ? impl_->stats() : PoolStats{}; }

const PoolOptions& DbPool::options() const {
  static const PoolOptions defaults;
  return impl_ ? impl_->options() : defaults;
}

namespace {

std::shared_ptr<LeaseImpl> require_lease(const std::shared_ptr<LeaseImpl>& impl) {
  if (!impl || !impl->slot().raw()) throw DbError(DbErrorKind::Io, 0, "no connection borrowed");
  return impl;
}

// A statement on the lease's connection (`control` set: that transaction-control text instead). A call
// that ended without waiting yields before the caller goes on, as pooled statements do.
net::awaitable<QueryResult> lease_call(std::shared_ptr<LeaseImpl> lease, const std::string& sql, const Params& params,
                                       const char* control = nullptr) {
  auto impl = require_lease(lease);
  Connection& conn = impl->slot().conn();
  QueryResult result;
  std::exception_ptr error;
  try {
    if (control != nullptr) {
      co_await conn.run_text(control);
    } else {
      result = co_await conn.run(sql, params);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!conn.waited()) co_await impl::yield_to_executor();
  if (error) std::rethrow_exception(error);
  co_return result;
}

// Runs a transaction-control statement on the lease's connection and records whether a transaction
// is open afterwards.
net::awaitable<void> run_transaction_statement(std::shared_ptr<LeaseImpl> lease, const char* sql,
                                               bool open_after) {
  std::string none;
  Params no_params;
  (void)co_await lease_call(lease, none, no_params, sql);
  lease->slot().conn().in_transaction = open_after;
}

}  // namespace

net::awaitable<QueryResult> Lease::query(std::string sql, Params params) {
  auto result = co_await lease_call(impl_, sql, params);
  co_return result;
}

net::awaitable<std::uint64_t> Lease::execute(std::string sql, Params params) {
  auto result = co_await lease_call(impl_, sql, params);
  co_return result.affected_rows;
}

net::awaitable<void> Lease::begin() { return run_transaction_statement(impl_, "START TRANSACTION", true); }

net::awaitable<void> Lease::commit() { return run_transaction_statement(impl_, "COMMIT", false); }

net::awaitable<void> Lease::rollback() { return run_transaction_statement(impl_, "ROLLBACK", false); }

std::uint64_t Lease::connection_id() const {
  return impl_ && impl_->slot().raw() ? impl_->slot().raw()->server_id() : 0;
}

}  // namespace brisvane::db
