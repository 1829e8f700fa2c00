#include "mysql_process/impl/connection.h"
#include "mysql_process/impl/on_db_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <variant>

namespace brisvane::db {

using impl::Clock;
using impl::Connection;
using ConnPtr = std::unique_ptr<Connection>;

namespace {

// A caller queued for a connection. A caller with a statement of its own (`job`) has it run by the
// DB thread that frees a connection, without a round trip through the caller's executor.
struct Waiter {
  enum class State { Waiting, Granted, Running, Done };
  explicit Waiter(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;  // touched on its executor only (or under the pool's lock)
  State state = State::Waiting;
  ConnPtr conn;  // Granted: the connection, or null when the waiter opens one itself
  bool has_job = false;
  std::string sql;
  Params params;
  QueryResult result;
  std::exception_ptr error;
};

}  // namespace

// The right to one of the pool's connections: an open connection, or leave to open one. It goes
// back to the pool when destroyed.
class Slot {
 public:
  Slot() = default;
  Slot(std::shared_ptr<PoolImpl> pool, ConnPtr conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) noexcept = delete;
  ~Slot();
  Connection& conn() { return *conn_; }
  ConnPtr& raw() { return conn_; }

 private:
  std::shared_ptr<PoolImpl> pool_;
  ConnPtr conn_;
};

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(PoolOptions options) : options_(std::move(options)) {}
  ~PoolImpl() = default;  // idle connections close with idle_

  const PoolOptions& options() const { return options_; }

  void fill_blocking() {
    unsigned target = std::max(1u, std::min(options_.min_connections, options_.max_connections));
    std::vector<ConnPtr> opened;
    opened.push_back(Connection::open_blocking(options_));  // the first failure is the pool's
    while (opened.size() < target) {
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

  // A slot at once when the pool has one and nobody waits; otherwise a queued waiter.
  std::variant<std::shared_ptr<Slot>, std::shared_ptr<Waiter>> try_take(const net::any_io_executor& ex,
                                                                       std::string* sql = nullptr,
                                                                       Params* params = nullptr) {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      if (!idle_.empty()) {
        ConnPtr c = std::move(idle_.back());
        idle_.pop_back();
        return std::make_shared<Slot>(shared_from_this(), std::move(c));
      }
      if (open_ < options_.max_connections) {
        ++open_;
        return std::make_shared<Slot>(shared_from_this(), nullptr);
      }
    }
    auto waiter = std::make_shared<Waiter>(ex);
    waiter->timer.expires_after(options_.acquire_timeout);
    if (sql != nullptr) {
      waiter->has_job = true;
      waiter->sql = std::move(*sql);
      waiter->params = std::move(*params);
    }
    waiters_.push_back(waiter);
    return waiter;
  }

  // After the waiter's timer fired or was cancelled. nullopt: wait again (its statement is running).
  std::optional<std::shared_ptr<Slot>> collect(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    switch (waiter->state) {
      case Waiter::State::Granted:
        return std::make_shared<Slot>(shared_from_this(), std::move(waiter->conn));
      case Waiter::State::Running:
        waiter->timer.expires_at(Clock::time_point::max());
        return std::nullopt;
      case Waiter::State::Done:
        return std::shared_ptr<Slot>();
      case Waiter::State::Waiting:
        break;
    }
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    throw DbError(DbErrorKind::Timeout, 0, "pool timed out while waiting for an open connection");
  }

  // Runs a queued caller's statement on a freed connection; on a DB thread.
  void run_job_blocking(std::shared_ptr<Waiter> waiter, ConnPtr conn) {
    Slot held(shared_from_this(), std::move(conn));  // back to the pool, or to the next job, last
    try {
      ready_blocking(held.raw());
      waiter->result = held.conn().run_blocking(waiter->sql, waiter->params);
    } catch (...) {
      waiter->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      waiter->state = Waiter::State::Done;
    }
    // Woken before the next queued statement starts, so callers resume in the order they queued.
    wake(std::move(waiter));
  }

  // Takes the caller's reference: the waiter (and its timer) must end on its own executor, which
  // may be gone once the caller has resumed.
  static void wake(std::shared_ptr<Waiter>&& waiter) {
    auto ex = waiter->timer.get_executor();
    net::post(ex, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
  }

  // A statement: on a free connection at once, else queued in arrival order (it then runs on the
  // connection that comes free first, at most the acquire timeout after it was queued).
  net::awaitable<QueryResult> run_statement(std::string sql, Params params) {
    auto ex = co_await net::this_coro::executor;
    auto taken = try_take(ex, &sql, &params);
    if (taken.index() == 0) {
      auto self = shared_from_this();
      auto slot = std::get<0>(std::move(taken));
      auto run = [self, slot, sql = std::move(sql), params = std::move(params)] {
        Slot held = std::move(*slot);  // goes back to the pool on this thread, on every path
        self->ready_blocking(held.raw());
        return held.conn().run_blocking(sql, params);
      };
      auto result = co_await impl::on_db_thread(std::move(run));
      co_return result;
    }
    std::shared_ptr<Waiter> waiter = std::get<1>(std::move(taken));
    std::optional<std::shared_ptr<Slot>> outcome;
    while (!outcome) {
      auto [ec] = co_await waiter->timer.async_wait(net::as_tuple(net::use_awaitable));
      (void)ec;
      outcome = collect(waiter);
    }
    if (waiter->error) std::rethrow_exception(waiter->error);
    co_return std::move(waiter->result);
  }

  // Waits in arrival order for a slot, at most the acquire timeout.
  net::awaitable<std::shared_ptr<Slot>> take() {
    auto ex = co_await net::this_coro::executor;
    auto taken = try_take(ex);
    std::shared_ptr<Slot> slot;
    if (taken.index() == 0) {
      slot = std::get<0>(std::move(taken));
    } else {
      std::shared_ptr<Waiter> waiter = std::get<1>(std::move(taken));
      std::optional<std::shared_ptr<Slot>> outcome;
      while (!outcome) {
        auto [ec] = co_await waiter->timer.async_wait(net::as_tuple(net::use_awaitable));
        (void)ec;
        outcome = collect(waiter);
      }
      slot = std::move(*outcome);
    }
    co_return slot;
  }

  // Makes a slot a usable connection: renews it past its lifetime, pings it after an idle spell,
  // opens one for an empty slot. Blocks. Throws DbError; the slot stays the caller's.
  void ready_blocking(ConnPtr& conn) {
    auto now = Clock::now();
    if (conn && (conn->is_broken() || now - conn->created() >= options_.max_lifetime)) conn.reset();
    if (conn && now - conn->last_used() >= options_.ping_after_idle && !conn->ping_blocking()) conn.reset();
    if (!conn) conn = Connection::open_blocking(options_);
  }

  void give_back(ConnPtr conn) {
    std::vector<ConnPtr> to_close;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      if (conn && (conn->is_broken() || conn->in_transaction || now - conn->created() >= options_.max_lifetime)) {
        to_close.push_back(std::move(conn));
      }
      if (!waiters_.empty()) {
        waiter = std::move(waiters_.front());
        waiters_.pop_front();
        waiter->state = waiter->has_job ? Waiter::State::Running : Waiter::State::Granted;
        if (!waiter->has_job) waiter->conn = std::move(conn);
      } else if (conn) {
        conn->touch();
        idle_.push_back(std::move(conn));
        while (idle_.size() > options_.min_connections &&
               now - idle_.front()->last_used() >= options_.idle_timeout) {
          to_close.push_back(std::move(idle_.front()));
          idle_.pop_front();
          --open_;
        }
      } else {
        --open_;
      }
    }
    if (waiter && waiter->has_job) {
      auto self = shared_from_this();
      auto job = std::make_shared<ConnPtr>(std::move(conn));
      net::post(db_thread_pool(), [self, waiter = std::move(waiter), job]() mutable {
        self->run_job_blocking(std::move(waiter), std::move(*job));
      });
    } else if (waiter) {
      wake(std::move(waiter));
    }
    to_close.clear();
  }

  PoolStats stats() {
    std::lock_guard lock(mutex_);
    return PoolStats{open_, static_cast<unsigned>(idle_.size()), waiters_.size()};
  }

 private:
  PoolOptions options_;
  std::mutex mutex_;
  std::deque<ConnPtr> idle_;  // back: most recently used
  unsigned open_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

Slot::~Slot() {
  if (pool_) pool_->give_back(std::move(conn_));
}

class LeaseImpl {
 public:
  explicit LeaseImpl(std::shared_ptr<Slot> slot) : slot_(std::move(*slot)) {}
  ~LeaseImpl() {
    // An open transaction is rolled back on the DB thread; the connection then goes back.
    if (slot_.raw() && slot_.raw()->in_transaction && !slot_.raw()->is_broken()) {
      auto slot = std::make_shared<Slot>(std::move(slot_));
      net::post(db_thread_pool(), [slot] {
        try {
          slot->conn().run_text_blocking("ROLLBACK");
          slot->conn().in_transaction = false;
        } catch (const DbError&) {
        }
      });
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
  auto result = co_await query(std::move(sql), std::move(params));
  co_return result.affected_rows;
}

net::awaitable<Lease> DbPool::acquire() const {
  auto impl = require_open(impl_);
  std::shared_ptr<Slot> slot = co_await impl->take();
  auto ready = [impl, slot] {
    impl->ready_blocking(slot->raw());
    return std::make_shared<LeaseImpl>(slot);
  };
  auto lease = co_await impl::on_db_thread(std::move(ready));
  co_return Lease(std::move(lease));
}

PoolStats DbPool::stats() const { return impl_ ? impl_->stats() : PoolStats{}; }

namespace {

std::shared_ptr<LeaseImpl> require_lease(const std::shared_ptr<LeaseImpl>& impl) {
  if (!impl || !impl->slot().raw()) throw DbError(DbErrorKind::Io, 0, "no connection borrowed");
  return impl;
}

}  // namespace

net::awaitable<QueryResult> Lease::query(std::string sql, Params params) {
  auto impl = require_lease(impl_);
  auto run = [impl, sql = std::move(sql), params = std::move(params)] {
    return impl->slot().conn().run_blocking(sql, params);
  };
  auto result = co_await impl::on_db_thread(std::move(run));
  co_return result;
}

net::awaitable<std::uint64_t> Lease::execute(std::string sql, Params params) {
  auto result = co_await query(std::move(sql), std::move(params));
  co_return result.affected_rows;
}

namespace {

// Runs a transaction-control statement on the lease's connection and records whether a transaction
// is open afterwards.
net::awaitable<void> run_transaction_statement(std::shared_ptr<LeaseImpl> lease, const char* sql,
                                               bool open_after) {
  auto impl = require_lease(lease);
  auto run = [impl, sql, open_after] {
    impl->slot().conn().run_text_blocking(sql);
    impl->slot().conn().in_transaction = open_after;
  };
  co_await impl::on_db_thread(std::move(run));
}

}  // namespace

net::awaitable<void> Lease::begin() { return run_transaction_statement(impl_, "START TRANSACTION", true); }

net::awaitable<void> Lease::commit() { return run_transaction_statement(impl_, "COMMIT", false); }

net::awaitable<void> Lease::rollback() { return run_transaction_statement(impl_, "ROLLBACK", false); }

std::uint64_t Lease::connection_id() const {
  return impl_ && impl_->slot().raw() ? impl_->slot().raw()->server_id() : 0;
}

}  // namespace brisvane::db
