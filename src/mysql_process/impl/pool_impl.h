// The pool behind DbPool: its idle connections, the callers queued for one and the slots each
// execution context holds. Lending lives in pool.cpp, the idle keeper in impl/pool_keeper.cpp.
#pragma once

#include "mysql_process/impl/connection.h"
#include "pub_vars/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::db {

namespace impl {

using ConnPtr = std::unique_ptr<Connection>;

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
void resume_later(const net::any_io_executor& ex, std::unique_ptr<Resume> resume);

// Connections are closed (a last packet to the server) on the DB thread pool.
void close_later(std::vector<ConnPtr> conns);

}  // namespace impl

class PoolImpl;

// The right to one of the pool's connections: an open connection, or leave to open one. It goes
// back to the pool when destroyed. An empty Slot (no pool) holds nothing.
class Slot {
 public:
  Slot() = default;
  Slot(std::shared_ptr<PoolImpl> pool, impl::ConnPtr conn, const net::execution_context* holder)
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
  impl::Connection& conn() { return *conn_; }
  impl::ConnPtr& raw() { return conn_; }
  // Gives the slot back from a caller running on `here` that goes on at once (`goes_on`) or
  // yields first (see PoolImpl::give_back).
  void release_on(const net::any_io_executor& here, bool goes_on);

 private:
  void release();
  std::shared_ptr<PoolImpl> pool_;
  impl::ConnPtr conn_;
  const net::execution_context* holder_ = nullptr;  // the context of the caller that took it
};

// A freed connection goes to the first waiter, or to a waiter of the freeing caller's own
// execution context when the first waiter's context holds a connection that will come free there
// (and the first waiter has waited less than an eighth of the acquire timeout): under load the
// threads that run statements keep their connections, and no statement hops to another thread.
// A waiter on the executor of the statement that freed the connection is resumed by that statement
// in place, before it goes on with its result: the connection goes straight on to its next
// statement, without an idle spell in the executor's queue.
class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(PoolOptions options) : options_(std::move(options)) {}
  ~PoolImpl() = default;  // idle connections close with idle_

  const PoolOptions& options() const { return options_; }

  unsigned min_open() const { return std::max(1u, std::min(options_.min_connections, options_.max_connections)); }

  void fill_blocking();

  // A slot at once when the pool has one and nobody waits; an empty Slot otherwise. An idle
  // connection last used on the caller's execution context is preferred (its socket is still
  // registered there).
  Slot try_take(const net::any_io_executor& ex);

  // A slot within the acquire timeout (after try_take found none).
  net::awaitable<Slot> take();

  // A statement on a slot of the caller's own, run on the caller's executor.
  net::awaitable<QueryResult> run_statement(std::string sql, Params params);

  // Whether a connection needs work before its statement: none open yet, lost, past its lifetime,
  // idle long enough to be pinged, or its socket shows that the server has gone (after a restart of
  // the server every idle connection has; a statement written into one would fail with an unknown
  // outcome, so it is found out here, by one poll without waiting, before anything is sent).
  bool needs_ready(const impl::ConnPtr& conn) const;

  // Makes a slot's connection usable: renews it when lost or past its lifetime, pings it after an
  // idle spell or unasked input, opens one for an empty slot (on the DB thread pool). Throws
  // DbError, unsent; the slot stays the caller's.
  net::awaitable<void> ready(impl::ConnPtr& conn);

  // A connection (or the leave to open one, when `conn` is null) comes back from a holder on
  // `holder` (null: not taken by a caller). Keeps at least the minimum of connections open.
  // `here`: the executor of a caller that goes on without yielding; a waiter of that same
  // executor that gets the connection is resumed before this returns (see the class comment).
  // A caller that yields posts its waiter instead, which so stays behind it.
  void give_back(impl::ConnPtr conn, const net::execution_context* holder, const net::any_io_executor* here = nullptr);

  PoolStats stats();

  // Starts the keeper (impl/pool_keeper.cpp); it ends with the pool.
  void start_keeper() { arm_keeper(); }

 private:
  // Closes the idle connections beyond the minimum that have been idle for the idle timeout, the
  // longest idle first. Under the lock.
  void close_idle_extras_locked(impl::Clock::time_point now, std::vector<impl::ConnPtr>& to_close);

  // The keeper's, in impl/pool_keeper.cpp.
  std::chrono::milliseconds keepalive_interval() const;
  void arm_keeper();
  void keep_idle();
  static net::awaitable<void> ping_idle(std::weak_ptr<PoolImpl> weak, impl::ConnPtr conn);
  void keep_back(impl::ConnPtr conn);

  // Slots held per execution context (entries with a count of zero are removed). Under the lock.
  void hold_locked(const net::execution_context* context);
  void release_locked(const net::execution_context* context);
  bool holds_locked(const net::execution_context* context) const;

  // The waiter that a slot freed on `holder` goes to (see the class comment). Under the lock.
  std::deque<std::shared_ptr<impl::Waiter>>::iterator pick_locked(const net::execution_context* holder,
                                                                  impl::Clock::time_point now);

  // Takes a waiter from the queue; its slot counts as held by its context. Under the lock.
  std::shared_ptr<impl::Waiter> pop_waiter_locked(std::deque<std::shared_ptr<impl::Waiter>>::iterator it);

  // Under the lock: a slot when the pool has one and nobody waits (`conn` null: leave to open one).
  bool grab_locked(const net::execution_context* here, impl::ConnPtr& conn);

  static DbError acquire_timeout();

  // Suspends the caller until it has been granted a slot or the acquire timeout has passed while
  // it was still queued. It is queued in one step with its suspension, unless a slot has come
  // free meanwhile.
  net::awaitable<void> queue(std::shared_ptr<impl::Waiter> waiter);

  // One timer serves the acquire timeouts of all waiters: they queue in order of their deadlines,
  // so it only ever waits for the first. Under the lock.
  void arm_sweeper(impl::Clock::time_point deadline);

  // Times out the waiters whose deadline has passed and that are still queued.
  void sweep();

  // Opens a connection on the DB thread pool in place of one that was dropped. A failure gives up
  // the slot without another attempt (the first waiter, if any, may try to open one itself);
  // later demand opens connections again.
  void start_refill();

  PoolOptions options_;
  impl::PoolMutex mutex_;
  std::deque<impl::ConnPtr> idle_;  // back: most recently used
  unsigned open_ = 0;
  std::deque<std::shared_ptr<impl::Waiter>> waiters_;  // in arrival order, which is deadline order
  std::atomic<std::size_t> queued_{0};  // waiters_.size(), read without the lock as a hint
  std::vector<std::pair<const net::execution_context*, unsigned>> held_;
  net::steady_timer sweeper_{db_thread_pool().get_executor()};
  bool sweeper_armed_ = false;
  net::steady_timer keeper_{db_thread_pool().get_executor()};  // touched by its own handlers only
};

}  // namespace brisvane::db
