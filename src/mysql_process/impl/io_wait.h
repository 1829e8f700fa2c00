// The wait of a suspended non-blocking Connector/C call, shared by the connection's statements and
// its batches.
#pragma once

#include "mysql_process/impl/connection.h"
#include "mysql_process/impl/lending.h"

#include <mysql.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace brisvane::db::impl {

// Waits, on the executor of the coroutine that awaits it, for what a suspended non-blocking
// Connector/C call asks for: its socket readable or writable, or its time-out.
class IoWait {
 public:
  IoWait(Lent& lent, MYSQL* mysql, bool& waited) : lent_(lent), mysql_(mysql), waited_(waited) {}
  IoWait(const IoWait&) = delete;
  IoWait& operator=(const IoWait&) = delete;

  // Completes with the MYSQL_WAIT_* bits that came true, for the _cont call.
  net::awaitable<int> operator()(int status) {
    waited_ = true;
    return net::async_initiate<const net::use_awaitable_t<>&, void(int)>(
        [this, status](auto handler) { start(status, std::move(handler)); }, net::use_awaitable);
  }

 private:
  // One wait: up to three socket waits and the time-out; the first to end cancels the others and
  // the last socket wait to end (or the time-out, when there is no socket wait) resumes the
  // caller. A thread-pool executor may run the ends on different threads.
  template <class Handler>
  struct Op final : TimedWait {
    Op(Lent& l, Handler h) : lent(l), handler(std::move(h)) {}
    Lent& lent;
    Handler handler;
    std::mutex mutex;
    int pending = 0;
    int ready = 0;
    bool decided = false;
    bool timer_part = false;  // the time-out is the only part

    void time_out() override {
      auto self = std::static_pointer_cast<Op>(shared_from_this());
      if (timer_part) {
        end(self, MYSQL_WAIT_TIMEOUT, true);
        return;
      }
      std::lock_guard lock(mutex);
      if (decided) return;
      decided = true;
      ready = MYSQL_WAIT_TIMEOUT;
      boost::system::error_code ignored;
      lent.socket.cancel(ignored);
    }
  };

  template <class Handler>
  void start(int status, Handler handler) {
    using Wait = net::socket_base::wait_type;
    auto op = std::make_shared<Op<Handler>>(lent_, std::move(handler));
    std::lock_guard lock(op->mutex);  // no end is handled before every wait is started
    // An error of a wait itself (the end of the stream too) is left to the client's next read or
    // write to report.
    auto socket_wait = [&](int bit, Wait type) {
      if ((status & bit) == 0) return;
      ++op->pending;
      lent_.socket.async_wait(type, [op, bit](const boost::system::error_code& ec) {
        end(op, bit, ec != net::error::operation_aborted);
      });
    };
    socket_wait(MYSQL_WAIT_READ, Wait::wait_read);
    socket_wait(MYSQL_WAIT_WRITE, Wait::wait_write);
    socket_wait(MYSQL_WAIT_EXCEPT, Wait::wait_error);
    if ((status & MYSQL_WAIT_TIMEOUT) == 0 && op->pending > 0) return;
    if (op->pending == 0) {
      op->pending = 1;
      op->timer_part = true;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
    WaitClock& clock = *lent_.clock;
    std::lock_guard clock_lock(clock.mutex);
    clock.wait = op;
    clock.deadline = deadline;
    clock.counted = op->timer_part || lent_.plain_io == nullptr;
    if (!clock.armed || deadline < clock.expiry) arm_clock(lent_, deadline, clock.counted);
  }

  template <class Handler>
  static void end(const std::shared_ptr<Op<Handler>>& op, int bit, bool happened) {
    std::unique_lock lock(op->mutex);
    if (happened && !op->decided) {
      op->decided = true;
      op->ready = bit;
      if (op->pending > 1) {  // the other socket waits of this one
        boost::system::error_code ignored;
        op->lent.socket.cancel(ignored);
      }
    }
    if (--op->pending > 0) return;
    lock.unlock();
    if (op->lent.plain_io == nullptr) {  // see WaitClock
      WaitClock& clock = *op->lent.clock;
      std::lock_guard clock_lock(clock.mutex);
      clock.wait.reset();
      if (clock.armed) {
        clock.armed = false;
        op->lent.timer.cancel();
      }
    }
    // Runs on the I/O objects' executor, which is the awaiting coroutine's.
    std::move(op->handler)(op->decided ? op->ready : MYSQL_WAIT_TIMEOUT);
  }

  Lent& lent_;
  MYSQL* mysql_;
  bool& waited_;
};

// `start()` begins the call and `cont(ready)` goes on with it; each answers the MYSQL_WAIT_* bits the
// call waits for, 0 once it is done. While the call is suspended the connection is busy: one left
// so counts as broken and is closed whole.
template <class Start, class Cont>
net::awaitable<void> Connection::drive(IoWait& wait, Start start, Cont cont) {
  busy_ = true;
  for (int status = start(); status != 0;) status = cont(co_await wait(status));
  busy_ = false;
}

}  // namespace brisvane::db::impl
