#include "mysql_process/impl/pool_impl.h"
#include "mysql_process/impl/on_db_thread.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

namespace brisvane::db {

using impl::Clock;
using impl::Connection;
using impl::ConnPtr;
using impl::Waiter;
using impl::close_later;
using impl::resume_later;

namespace impl {

void resume_later(const net::any_io_executor& ex, std::unique_ptr<Resume> resume) {
  if (!resume) return;
  auto tracked = net::prefer(ex, net::execution::outstanding_work.tracked);
  net::post(tracked, [resume = std::move(resume)] { (*resume)(); });
}

void close_later(std::vector<ConnPtr> conns) {
  if (conns.empty()) return;
  net::post(db_thread_pool(), [conns = std::move(conns)]() mutable { conns.clear(); });
}

}  // namespace impl

namespace {

// Set while a caller resumed by the statement that handed it a connection runs: a caller resumed
// so that hands its connection on in turn posts its successor instead, which keeps the stack flat.
thread_local bool resuming_in_place = false;

}  // namespace

void PoolImpl::fill_blocking() {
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

Slot PoolImpl::try_take(const net::any_io_executor& ex) {
  if (queued_.load(std::memory_order_relaxed) != 0) return Slot();  // rechecked when queueing
  const net::execution_context* here = &net::query(ex, net::execution::context);
  ConnPtr conn;
  {
    std::lock_guard lock(mutex_);
    if (!grab_locked(here, conn)) return Slot();
  }
  return Slot(shared_from_this(), std::move(conn), here);
}

net::awaitable<Slot> PoolImpl::take() {
  auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
  co_await queue(waiter);
  if (waiter->timed_out) throw acquire_timeout();
  co_return Slot(shared_from_this(), std::move(waiter->conn), waiter->context);
}

net::awaitable<QueryResult> PoolImpl::run_statement(std::string sql, Params params) {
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

bool PoolImpl::needs_ready(const ConnPtr& conn) const {
  if (!conn || conn->is_broken()) return true;
  auto now = Clock::now();
  if (now - conn->created() >= options_.max_lifetime || now - conn->last_used() >= options_.ping_after_idle) {
    return true;
  }
  return conn->check_idle_socket();
}

net::awaitable<void> PoolImpl::ready(ConnPtr& conn) {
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

void PoolImpl::give_back(ConnPtr conn, const net::execution_context* holder, const net::any_io_executor* here) {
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

PoolStats PoolImpl::stats() {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, static_cast<unsigned>(idle_.size()), waiters_.size()};
}

void PoolImpl::close_idle_extras_locked(Clock::time_point now, std::vector<ConnPtr>& to_close) {
  while (idle_.size() > options_.min_connections && open_ > min_open() &&
         now - idle_.front()->idle_since() >= options_.idle_timeout) {
    to_close.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
}

void PoolImpl::hold_locked(const net::execution_context* context) {
  for (auto& [c, n] : held_) {
    if (c == context) {
      ++n;
      return;
    }
  }
  held_.emplace_back(context, 1);
}

void PoolImpl::release_locked(const net::execution_context* context) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->first != context) continue;
    if (--it->second == 0) {
      *it = held_.back();
      held_.pop_back();
    }
    return;
  }
}

bool PoolImpl::holds_locked(const net::execution_context* context) const {
  return std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == context; });
}

std::deque<std::shared_ptr<Waiter>>::iterator PoolImpl::pick_locked(const net::execution_context* holder,
                                                                    Clock::time_point now) {
  auto first = waiters_.begin();
  const auto& w = **first;
  if (w.context == holder || now - w.queued >= options_.acquire_timeout / 8 || !holds_locked(w.context)) return first;
  auto own = std::find_if(first, waiters_.end(), [&](const auto& w) { return w->context == holder; });
  return own != waiters_.end() ? own : first;
}

std::shared_ptr<Waiter> PoolImpl::pop_waiter_locked(std::deque<std::shared_ptr<Waiter>>::iterator it) {
  auto waiter = std::move(*it);
  waiters_.erase(it);
  queued_.store(waiters_.size(), std::memory_order_relaxed);
  hold_locked(waiter->context);
  return waiter;
}

bool PoolImpl::grab_locked(const net::execution_context* here, ConnPtr& conn) {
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

DbError PoolImpl::acquire_timeout() {
  return DbError::unsent(DbErrorKind::Timeout, 0, "pool timed out while waiting for an open connection");
}

net::awaitable<void> PoolImpl::queue(std::shared_ptr<Waiter> waiter) {
  // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
  auto suspend = [this, waiter](auto handler) {
    waiter->resume = std::make_unique<impl::ResumeWith<decltype(handler)>>(std::move(handler));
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

void PoolImpl::arm_sweeper(Clock::time_point deadline) {
  sweeper_armed_ = true;
  sweeper_.expires_at(deadline);
  sweeper_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

void PoolImpl::sweep() {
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

void PoolImpl::start_refill() {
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
// is open afterwards (unset: a savepoint's statement, which leaves that as it was).
net::awaitable<void> run_transaction_statement(std::shared_ptr<LeaseImpl> lease, const char* sql,
                                               std::optional<bool> open_after) {
  std::string none;
  Params no_params;
  (void)co_await lease_call(lease, none, no_params, sql);
  if (open_after) lease->slot().conn().in_transaction = *open_after;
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

net::awaitable<BatchResult> Lease::batch(std::vector<BatchStatement> statements, std::function<void()> before_trip) {
  auto impl = require_lease(impl_);
  if (statements.empty()) co_return BatchResult{};
  Connection& conn = impl->slot().conn();
  BatchResult result;
  std::exception_ptr error;
  try {
    result = co_await conn.run_batch(statements, before_trip);
  } catch (...) {
    error = std::current_exception();
  }
  if (!conn.waited()) co_await impl::yield_to_executor();
  if (error) std::rethrow_exception(error);
  co_return result;
}

net::awaitable<void> Lease::begin() { return run_transaction_statement(impl_, "START TRANSACTION", true); }

net::awaitable<void> Lease::commit() { return run_transaction_statement(impl_, "COMMIT", false); }

net::awaitable<void> Lease::rollback() { return run_transaction_statement(impl_, "ROLLBACK", false); }

net::awaitable<void> Lease::savepoint() {
  return run_transaction_statement(impl_, "SAVEPOINT brisvane_point", std::nullopt);
}

net::awaitable<void> Lease::rollback_to_savepoint() {
  return run_transaction_statement(impl_, "ROLLBACK TO SAVEPOINT brisvane_point", std::nullopt);
}

std::uint64_t Lease::connection_id() const {
  return impl_ && impl_->slot().raw() ? impl_->slot().raw()->server_id() : 0;
}

}  // namespace brisvane::db