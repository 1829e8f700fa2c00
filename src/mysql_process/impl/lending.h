// A connection's socket lent to the reactor of the execution context that runs its statements, and
// the one timer there that serves the time-outs of its waits.
#pragma once

#include "mysql_process/impl/connection.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace brisvane::db::impl {

// A wait that the timer of its Lent can end with a time-out.
struct TimedWait : std::enable_shared_from_this<TimedWait> {
  virtual ~TimedWait() = default;
  virtual void time_out() = 0;
};

// The time-outs of the waits on one Lent, with one timer. The timer is armed when a wait starts
// and it is not armed (or armed for later), and stays armed when the wait ends: when it fires it
// ends the wait then in progress if that wait's deadline has passed, re-arms for that deadline
// otherwise, and stays unarmed when no wait is in progress. A wait thus costs no timer call. On an
// io_context's own executor the armed timer is not counted as the context's work, so run() still
// returns once only the timer is left; on other executors (strands, thread pools, whose handlers
// hold work of their own) it is cancelled when each wait ends.
struct WaitClock {
  std::mutex mutex;
  bool alive = true;  // false once the Lent is gone
  bool armed = false;
  Clock::time_point expiry;       // of the armed timer
  Clock::time_point deadline;     // of the wait in progress
  std::weak_ptr<TimedWait> wait;  // in progress
  bool counted = false;           // the timer counts as the context's work for that wait
};

// A connection's socket registered with the reactor of the execution context that runs its
// statements, and a timer there. It stays registered from statement to statement while the
// executor stays the same, and is given up when the connection moves to another executor, closes,
// or the context goes away.
// A read wait is a readiness wait: the reactor re-arms the socket's registration when it queues
// the wait, which also reports data that came before, and ends it on the next report without a
// read of its own; the client's read that follows takes the data.
// Its timer serves the time-outs of all its waits (see WaitClock).
// A descriptor of its own for the socket goes from Lent to Lent when the connection moves, so a
// move only re-registers it.
struct Lent {
  // A descriptor of our own for the socket and its address family.
  struct Watched {
    int fd;
    int family;
  };
  // Makes one for the client's socket `fd`. Throws DbError.
  static Watched watch(int fd);
  // Registers `watched`, which it owns from then on (closed on failure too). Throws DbError.
  Lent(const net::any_io_executor& ex, Watched watched, Lent** holder,
       std::atomic<const net::execution_context*>* holder_context);
  ~Lent();
  net::any_io_executor executor;
  int family;
  net::io_context* plain_io = nullptr;  // the io_context when the executor is that context's own
  net::generic::stream_protocol::socket socket;
  net::steady_timer timer;
  std::shared_ptr<WaitClock> clock = std::make_shared<WaitClock>();
  Lent** holder;                                               // the connection's pointer to this
  std::atomic<const net::execution_context*>* holder_context;  // and to its context
};

// Under the clock's lock. `counted`: the timer counts as work of the context (a wait with no
// socket part, or an executor whose handlers track work anyway).
void arm_clock(Lent& lent, Clock::time_point at, bool counted);

// Releases a connection's Lent, if any (the connection closes).
void give_up_lent(Lent*& lent);

}  // namespace brisvane::db::impl
