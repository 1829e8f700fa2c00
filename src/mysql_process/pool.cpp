#include "mysql_process/impl/connection.h"
#include "mysql_process/impl/on_db_thread.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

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

// A caller queued for a connection, guarded by the pool's lock.
// A caller with a statement of its own (`has_job`) has it run by whoever frees a connection, on
// that holder's executor, so that the connection goes straight on to the next statement; the
// caller resumes with the result. Other callers resume with the connection.
struct Waiter {
  enum class State { Waiting, Running, Done };
  explicit Waiter(const net::any_io_executor& ex) : executor(ex) {}
  net::any_io_executor executor;  // the caller's
  Clock::time_point deadline;     // of the acquire timeout
  State state = State::Waiting;
  bool timed_out = false;
  ConnPtr conn;  // Done without a job: the connection, or null when the caller opens one itself
  std::unique_ptr<Resume> resume;  // the suspended caller, once it has suspended
  bool has_job = false;
  std::string sql;
  Params params;
  QueryResult result;
  std::exception_ptr error;
};

// Resumes a suspended caller on its own executor (the waiter's).
void resume_later(const net::any_io_executor& ex, std::unique_ptr<Resume> resume) {
  if (!resume) return;
  net::post(ex, [resume = std::move(resume)] { (*resume)(); });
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
    const net::execution_context* here = &net::query(ex, net::execution::context);
    std::lock_guard lock(mutex_);
    return try_take_locked(here);
  }

  // A slot in arrival order within the acquire timeout (after try_take found none).
  net::awaitable<Slot> take() {
    auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
    if (Slot slot = take_or_enqueue(waiter)) co_return slot;
    co_await wait_turn(waiter);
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
      slot = take_or_enqueue(waiter);
      if (!slot) {
        co_await wait_turn(waiter);
        if (waiter->timed_out) throw acquire_timeout();
        if (waiter->error) std::rethrow_exception(waiter->error);
        co_return std::move(waiter->result);
      }
      // A connection came free meanwhile.
      sql = std::move(waiter->sql);
      params = std::move(waiter->params);
    }
    slot.set_runner(ex);
    if (needs_ready(slot)) co_await ready(slot);
    QueryResult result;
    std::exception_ptr error;
    try {
      result = co_await slot.conn().run(sql, params);
    } catch (...) {
      error = std::current_exception();
    }
    const bool waited = slot.conn().waited();
    slot = Slot();  // back to the pool before this caller yields
    if (!waited) co_await impl::yield_to_executor();
    if (error) std::rethrow_exception(error);
    co_return result;
  }

  // Whether a slot needs work before its statement: none open yet, lost, past its lifetime or idle
  // long enough to be pinged.
  bool needs_ready(Slot& slot) const {
    const ConnPtr& conn = slot.raw();
    if (!conn || conn->is_broken()) return true;
    auto now = Clock::now();
    return now - conn->created() >= options_.max_lifetime || now - conn->last_used() >= options_.ping_after_idle;
  }

  // Makes a slot a usable connection: renews it past its lifetime, pings it after an idle spell,
  // opens one for an empty slot (on the DB thread pool). Throws DbError; the slot stays the caller's.
  net::awaitable<void> ready(Slot& slot) {
    ConnPtr& conn = slot.raw();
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

  // A connection (or the leave to open one, when `conn` is null) comes back: to the first waiter,
  // else to the idle connections. Keeps at least the minimum of connections open. A queued
  // statement runs on `runner` when there is one, else on its caller's executor.
  void give_back(ConnPtr conn, const net::any_io_executor& runner) {
    std::vector<ConnPtr> to_close;
    std::shared_ptr<Waiter> waiter;
    std::unique_ptr<Resume> resume;
    bool refill = false;
    {
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      if (conn && (conn->is_broken() || conn->in_transaction || now - conn->created() >= options_.max_lifetime)) {
        to_close.push_back(std::move(conn));
      }
      if (!waiters_.empty()) {
        waiter = std::move(waiters_.front());
        waiters_.pop_front();
        if (waiter->has_job) {
          waiter->state = Waiter::State::Running;
        } else {
          waiter->state = Waiter::State::Done;
          waiter->conn = std::move(conn);
          resume = std::move(waiter->resume);
        }
      } else if (conn) {
        conn->touch();
        idle_.push_back(std::move(conn));
        while (idle_.size() > options_.min_connections && now - idle_.front()->last_used() >= options_.idle_timeout) {
          to_close.push_back(std::move(idle_.front()));
          idle_.pop_front();
          --open_;
        }
      } else {
        --open_;
        if (open_ < min_open()) {
          ++open_;  // the refill's slot
          refill = true;
        }
      }
    }
    if (waiter && waiter->has_job) {
      auto ex = runner ? runner : waiter->executor;
      net::co_spawn(ex, run_job(shared_from_this(), std::move(waiter), std::move(conn)), net::detached);
    }
    if (resume) resume_later(waiter->executor, std::move(resume));
    close_later(std::move(to_close));
    if (refill) start_refill();
  }

  PoolStats stats() {
    std::lock_guard lock(mutex_);
    return PoolStats{open_, static_cast<unsigned>(idle_.size()), waiters_.size()};
  }

 private:
  Slot try_take_locked(const net::execution_context* here = nullptr) {
    if (!waiters_.empty()) return Slot();
    if (!idle_.empty()) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const ConnPtr& c) { return c->last_context() == here; });
      auto pos = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
      ConnPtr c = std::move(*pos);
      idle_.erase(pos);
      return Slot(shared_from_this(), std::move(c));
    }
    if (open_ < options_.max_connections) {
      ++open_;
      return Slot(shared_from_this(), nullptr);
    }
    return Slot();
  }

  static DbError acquire_timeout() {
    return DbError(DbErrorKind::Timeout, 0, "pool timed out while waiting for an open connection");
  }

  // A slot when one is free by now, else queues the waiter (and gives an empty Slot).
  Slot take_or_enqueue(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    Slot slot = try_take_locked();
    if (slot) return slot;
    waiter->deadline = Clock::now() + options_.acquire_timeout;
    waiters_.push_back(waiter);
    if (!sweeper_armed_) arm_sweeper(waiter->deadline);
    return slot;
  }

  // Suspends a queued caller until its turn has come (its statement done, or a connection granted)
  // or the acquire timeout has passed while it was still queued.
  net::awaitable<void> wait_turn(std::shared_ptr<Waiter> waiter) {
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    auto suspend = [this, waiter](auto handler) {
      std::unique_lock lock(mutex_);
      if (waiter->state == Waiter::State::Done || waiter->timed_out) {
        lock.unlock();
        net::post(waiter->executor, std::move(handler));
        return;
      }
      waiter->resume = std::make_unique<ResumeWith<decltype(handler)>>(std::move(handler));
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
      sweeper_armed_ = false;
      if (!waiters_.empty()) arm_sweeper(waiters_.front()->deadline);
    }
    for (auto& waiter : expired) {
      std::unique_ptr<Resume> resume;
      {
        std::lock_guard lock(mutex_);
        resume = std::move(waiter->resume);
      }
      resume_later(waiter->executor, std::move(resume));
    }
  }

  // Runs a queued caller's statement on a freed connection, then resumes the caller. The caller
  // is resumed before the connection goes on, so callers resume in the order they queued.
  static net::awaitable<void> run_job(std::shared_ptr<PoolImpl> self, std::shared_ptr<Waiter> waiter, ConnPtr conn) {
    struct Finish {
      PoolImpl& pool;
      Waiter& waiter;
      bool ran = false;
      ~Finish() {  // also when the job is destroyed unfinished with its executor
        if (!ran) waiter.error = std::make_exception_ptr(DbError(DbErrorKind::Io, 0, "statement abandoned"));
        std::unique_ptr<Resume> resume;
        {
          std::lock_guard lock(pool.mutex_);
          waiter.state = Waiter::State::Done;
          resume = std::move(waiter.resume);
        }
        resume_later(waiter.executor, std::move(resume));
      }
    };
    Slot slot(self, std::move(conn));
    slot.set_runner(co_await net::this_coro::executor);
    {
      Finish finish{*self, *waiter};
      try {
        if (self->needs_ready(slot)) co_await self->ready(slot);
        waiter->result = co_await slot.conn().run(waiter->sql, waiter->params);
      } catch (...) {
        waiter->error = std::current_exception();
      }
      finish.ran = true;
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
      std::unique_ptr<Resume> resume;
      {
        std::lock_guard lock(self->mutex_);
        if (!self->waiters_.empty()) {  // the first waiter may try to open one itself
          waiter = std::move(self->waiters_.front());
          self->waiters_.pop_front();
          if (waiter->has_job) {
            waiter->state = Waiter::State::Running;
          } else {
            waiter->state = Waiter::State::Done;
            resume = std::move(waiter->resume);
          }
        } else {
          --self->open_;
        }
      }
      if (waiter && waiter->has_job) {
        auto ex = waiter->executor;
        net::co_spawn(ex, run_job(self, std::move(waiter), nullptr), net::detached);
      }
      if (resume) resume_later(waiter->executor, std::move(resume));
    });
  }

  PoolOptions options_;
  std::mutex mutex_;
  std::deque<ConnPtr> idle_;  // back: most recently used
  unsigned open_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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
  if (impl->needs_ready(slot)) co_await impl->ready(slot);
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
