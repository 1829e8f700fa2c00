#include "mysql_process/impl/connection.h"
#include "mysql_process/impl/on_db_thread.h"

#include <boost/asio/detached.hpp>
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
// A caller with a statement of its own (`has_job`) has it run by whoever frees a connection, on
// that holder's executor, so that the connection goes straight on to the next statement; the
// caller resumes with the result. Other callers resume with the connection.
struct Waiter {
  explicit Waiter(const net::any_io_executor& ex) : executor(ex) {}
  net::any_io_executor executor;  // the caller's
  Clock::time_point deadline;     // of the acquire timeout
  bool timed_out = false;
  ConnPtr conn;  // granted without a job: the connection, or null when the caller opens one itself
  std::unique_ptr<Resume> resume;  // the suspended caller
  bool has_job = false;
  std::string sql;
  Params params;
  QueryResult result;
  std::exception_ptr error;
};

// Resumes a suspended caller on its own executor (the waiter's). That executor counts as having
// work until the post has returned: the caller's context may otherwise finish its run() with the
// resumed caller and be destroyed while this thread is still inside the post.
void resume_later(const net::any_io_executor& ex, std::unique_ptr<Resume> resume) {
  if (!resume) return;
  auto tracked = net::prefer(ex, net::execution::outstanding_work.tracked);
  net::post(tracked, [resume = std::move(resume)] { (*resume)(); });
}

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
  Slot(std::shared_ptr<PoolImpl> pool, ConnPtr conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
      runner_ = std::move(other.runner_);
    }
    return *this;
  }
  ~Slot() { release(); }
  explicit operator bool() const { return pool_ != nullptr; }
  Connection& conn() { return *conn_; }
  ConnPtr& raw() { return conn_; }
  // The executor on which the holder runs statements; a queued statement that the slot goes to
  // next runs there too.
  void set_runner(const net::any_io_executor& ex) { runner_ = ex; }
  // Gives up the slot without returning it (it has been passed on).
  void forget() { pool_.reset(); }

 private:
  void release();
  std::shared_ptr<PoolImpl> pool_;
  ConnPtr conn_;
  net::any_io_executor runner_;
};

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
    return Slot(shared_from_this(), std::move(conn));
  }

  // A slot in arrival order within the acquire timeout (after try_take found none).
  net::awaitable<Slot> take() {
    auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
    co_await queue(waiter);
    if (waiter->timed_out) throw acquire_timeout();
    co_return Slot(shared_from_this(), std::move(waiter->conn));
  }

  // A statement: on a free connection at once, else queued in arrival order (it then runs on the
  // connection that comes free first, at most the acquire timeout after it was queued).
  net::awaitable<QueryResult> run_statement(std::string sql, Params params) {
    auto ex = co_await net::this_coro::executor;
    Slot slot = try_take(ex);
    if (!slot) {
      auto waiter = std::make_shared<Waiter>(ex);
      waiter->has_job = true;
      waiter->sql = std::move(sql);
      waiter->params = std::move(params);
      co_await queue(waiter);
      if (waiter->timed_out) throw acquire_timeout();
      if (waiter->error) std::rethrow_exception(waiter->error);
      co_return std::move(waiter->result);
    }
    if (needs_ready(slot.raw())) co_await ready(slot.raw());
    QueryResult result;
    std::exception_ptr error;
    try {
      result = co_await slot.conn().run(sql, params);
    } catch (...) {
      error = std::current_exception();
    }
    const bool waited = slot.conn().waited();
    // Back to the pool before this caller yields; a statement queued meanwhile runs here next (not
    // when this coroutine is destroyed unfinished with its executor).
    slot.set_runner(ex);
    slot = Slot();
    if (!waited) co_await impl::yield_to_executor();
    if (error) std::rethrow_exception(error);
    co_return result;
  }

  // Whether a connection needs work before its statement: none open yet, lost, past its lifetime
  // or idle long enough to be pinged.
  bool needs_ready(const ConnPtr& conn) const {
    if (!conn || conn->is_broken()) return true;
    auto now = Clock::now();
    return now - conn->created() >= options_.max_lifetime || now - conn->last_used() >= options_.ping_after_idle;
  }

  // Makes a slot's connection usable: renews it past its lifetime, pings it after an idle spell,
  // opens one for an empty slot (on the DB thread pool). Throws DbError; the slot stays the caller's.
  net::awaitable<void> ready(ConnPtr& conn) {
    auto now = Clock::now();
    std::vector<ConnPtr> to_close;
    if (conn && (conn->is_broken() || now - conn->created() >= options_.max_lifetime)) {
      to_close.push_back(std::move(conn));
    }
    if (conn && now - conn->last_used() >= options_.ping_after_idle) {
      bool alive = co_await conn->ping();
      if (!alive) to_close.push_back(std::move(conn));
    }
    close_later(std::move(to_close));
    if (!conn) {
      auto open = [this] { return Connection::open_blocking(options_); };
      conn = co_await impl::on_db_thread(std::move(open));
    }
  }

  // A connection (or the leave to open one, when `conn` is null) comes back. A queued statement
  // runs on it next, on `runner` when there is one, else on its caller's executor.
  void give_back(ConnPtr conn, const net::any_io_executor& runner) {
    Handover next = pass_on(conn);
    finish(next);
    if (next.job) {
      auto ex = runner ? runner : next.job->executor;
      spawn(ex, "db queue", serve(shared_from_this(), std::move(next.job), std::move(conn)));
    }
  }

  PoolStats stats() {
    std::lock_guard lock(mutex_);
    return PoolStats{open_, static_cast<unsigned>(idle_.size()), waiters_.size()};
  }

 private:
  // Where a connection that a holder is done with goes (decided under the lock, acted on after).
  struct Handover {
    std::shared_ptr<Waiter> job;      // a queued statement to run next: the holder keeps the slot
    std::shared_ptr<Waiter> granted;  // a queued caller that got the slot
    std::vector<ConnPtr> to_close;
    bool refill = false;
  };

  // Acts on a handover: closes what is to be closed, resumes the granted caller, starts a refill.
  void finish(Handover& h) {
    close_later(std::move(h.to_close));
    if (h.granted) resume_later(h.granted->executor, std::move(h.granted->resume));
    if (h.refill) start_refill();
  }

  // Takes the slot of a holder that is done with `conn`: to the first waiter (a job keeps it with
  // the holder: `conn` stays, null when it had to be closed), else to the idle connections. Keeps
  // at least the minimum of connections open.
  Handover pass_on(ConnPtr& conn) {
    Handover h;
    auto now = Clock::now();
    if (conn && (conn->is_broken() || conn->in_transaction || now - conn->created() >= options_.max_lifetime)) {
      h.to_close.push_back(std::move(conn));
    }
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      auto waiter = std::move(waiters_.front());
      pop_waiter_locked();
      if (waiter->has_job) {
        h.job = std::move(waiter);
      } else {
        waiter->conn = std::move(conn);
        h.granted = std::move(waiter);
      }
    } else if (conn) {
      conn->touch();
      idle_.push_back(std::move(conn));
      while (idle_.size() > options_.min_connections && now - idle_.front()->last_used() >= options_.idle_timeout) {
        h.to_close.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --open_;
      }
    } else {
      --open_;
      if (open_ < min_open()) {
        ++open_;  // the refill's slot
        h.refill = true;
      }
    }
    return h;
  }

  // Under the lock: a slot when the pool has one and nobody waits (`conn` null: leave to open one).
  bool grab_locked(const net::execution_context* here, ConnPtr& conn) {
    if (!waiters_.empty()) return false;
    if (!idle_.empty()) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const ConnPtr& c) { return c->last_context() == here; });
      auto pos = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
      conn = std::move(*pos);
      idle_.erase(pos);
      return true;
    }
    if (open_ < options_.max_connections) {
      ++open_;
      conn = nullptr;
      return true;
    }
    return false;
  }

  void pop_waiter_locked() {
    waiters_.pop_front();
    queued_.store(waiters_.size(), std::memory_order_relaxed);
  }

  static DbError acquire_timeout() {
    return DbError(DbErrorKind::Timeout, 0, "pool timed out while waiting for an open connection");
  }

  // Suspends the caller until its turn has come (its statement done, or a slot granted) or the
  // acquire timeout has passed while it was still queued. It is queued in one step with its
  // suspension, unless a slot has come free meanwhile.
  net::awaitable<void> queue(std::shared_ptr<Waiter> waiter) {
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    auto suspend = [this, waiter](auto handler) {
      waiter->resume = std::make_unique<ResumeWith<decltype(handler)>>(std::move(handler));
      const net::execution_context* here = &net::query(waiter->executor, net::execution::context);
      ConnPtr conn;
      {
        std::lock_guard lock(mutex_);
        if (!grab_locked(here, conn)) {
          waiter->deadline = Clock::now() + options_.acquire_timeout;
          waiters_.push_back(waiter);
          queued_.store(waiters_.size(), std::memory_order_relaxed);
          if (!sweeper_armed_) arm_sweeper(waiter->deadline);
          return;
        }
      }
      if (waiter->has_job) {
        spawn(waiter->executor, "db queue", serve(shared_from_this(), waiter, std::move(conn)));
      } else {
        waiter->conn = std::move(conn);
        resume_later(waiter->executor, std::move(waiter->resume));
      }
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
        pop_waiter_locked();
        expired.back()->timed_out = true;
      }
      sweeper_armed_ = false;
      if (!waiters_.empty()) arm_sweeper(waiters_.front()->deadline);
    }
    for (auto& waiter : expired) resume_later(waiter->executor, std::move(waiter->resume));
  }

  // Runs queued statements on a connection, one after the other while the queue has them: each
  // caller is resumed with its result before the connection goes on, so callers resume in the
  // order they queued. `conn` null: open one first.
  static net::awaitable<void> serve(std::shared_ptr<PoolImpl> self, std::shared_ptr<Waiter> waiter, ConnPtr conn) {
    // Resumes the caller, also when the coroutine is destroyed unfinished with its executor.
    struct Finish {
      std::shared_ptr<Waiter>& waiter;
      bool ran = false;
      ~Finish() {
        if (!waiter) return;
        if (!ran) waiter->error = std::make_exception_ptr(DbError(DbErrorKind::Io, 0, "statement abandoned"));
        resume_later(waiter->executor, std::move(waiter->resume));
      }
    };
    Slot slot(self, std::move(conn));  // without a runner: given back by its destructor only when abandoned
    while (waiter) {
      bool waited = true;
      Handover next;
      {
        Finish finish{waiter};
        try {
          if (self->needs_ready(slot.raw())) co_await self->ready(slot.raw());
          waiter->result = co_await slot.conn().run(waiter->sql, waiter->params);
        } catch (...) {
          waiter->error = std::current_exception();
        }
        finish.ran = true;
        waited = !slot.raw() || slot.raw()->waited();
        next = self->pass_on(slot.raw());
        if (!next.job) slot.forget();
      }  // the caller is resumed here
      self->finish(next);
      waiter = std::move(next.job);
      // A statement that ended without waiting lets the other handlers of this thread run first.
      if (waiter && !waited) co_await impl::yield_to_executor();
    }
  }

  // Opens a connection on the DB thread pool in place of one that was dropped. A failure gives up
  // the slot without another attempt; later demand opens connections again.
  void start_refill() {
    net::post(db_thread_pool(), [self = shared_from_this()] {
      ConnPtr conn;
      try {
        conn = Connection::open_blocking(self->options_);
      } catch (const DbError&) {
      }
      if (conn) {
        self->give_back(std::move(conn), net::any_io_executor());
        return;
      }
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(self->mutex_);
        if (!self->waiters_.empty()) {  // the first waiter may try to open one itself
          waiter = std::move(self->waiters_.front());
          self->pop_waiter_locked();
        } else {
          --self->open_;
        }
      }
      if (!waiter) return;
      if (waiter->has_job) {
        auto ex = waiter->executor;
        spawn(ex, "db queue", serve(self, std::move(waiter), nullptr));
      } else {
        resume_later(waiter->executor, std::move(waiter->resume));
      }
    });
  }

  PoolOptions options_;
  PoolMutex mutex_;
  std::deque<ConnPtr> idle_;  // back: most recently used
  unsigned open_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<std::size_t> queued_{0};  // waiters_.size(), read without the lock as a hint
  net::steady_timer sweeper_{db_thread_pool().get_executor()};
  bool sweeper_armed_ = false;
};

void Slot::release() {
  if (pool_) pool_->give_back(std::move(conn_), runner_);
  pool_.reset();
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
      net::co_spawn(db_thread_pool(), roll_back_and_release(std::move(slot_)), net::detached);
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
