// The writes of one daily row (table, device, script, day) that wait for the device's turn. The rules
// of a row's writes, stated here once:
// - They are ordered by the arrival of their statistics (a number the session takes when it reads the
//   frame), not by the moment they reach the row, and a try takes all of them at once (a round).
// - Every write gets a statement of its own (the INSERT, or an UPDATE of the row the round's check
//   found), in arrival order, in the round's one transaction with one COMMIT (group commit); on a
//   table not known to have transactions each statement stands alone once answered. So the server
//   judges every statistic's figures, a refused statement is undone alone and its write fails alone
//   with the server's text, and the row ends with the newest figures the server took.
// - A write counts stored once the server took its statement and, in a transaction, once the COMMIT
//   was answered.
// - A write older than figures already committed is tried under a savepoint and undone again, so that
//   the server judges it while the row keeps the newer figures (without transactions it cannot be
//   tried, and fails).
// - A COMMIT that got no answer is open: its writes and the figures the row then held (read back
//   before the COMMIT) are kept, and the next round's check settles it by the row's own figures
//   before anything is written. Writes older than its newest wait for that.
// - One writer at a time writes a row, a task the first write to come starts, which makes rounds
//   until no write of the row waits, each within the deadline of the oldest write waiting (its
//   holder). The stores wait for their writes to be decided, woken by the queue.
// - Each write keeps its own store's deadline: a round runs no later than the earliest of its writes'
//   (the holder's as the writer's copy has it), and a try that stops there fails the writes whose own
//   deadlines passed, each alone, and goes on with the others; a try that gives up for want of the
//   server fails the holder and the writes whose deadlines passed, and the others go on with the next
//   holder; a try that the server cannot take at all (a statement refused, an outcome no look-up can
//   tell) fails them all.
// - A write whose statement the server refuses for its size alone (its packet passes the server's
//   limit) fails alone; the others go on in the next try.
// - A writer that fails outside its rounds fails every write waiting on its row and leaves the row
//   without a writer.
// Thread-safe.
#pragma once

#include "http_server_units/report/store_deadline.h"

#include "mysql_process/db.h"

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane::http_server_units::report {

struct DailyRow;

// The daily row of a table (a fixed name), device, script and day ("YYYY-MM-DD").
struct RowKey {
  std::string_view table;
  std::string device_id;
  std::string script_name;
  std::string day;
  bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
  std::size_t operator()(const RowKey& k) const;
};

class DailyQueue {
 public:
  enum class State { waiting, stored, failed };

  // What a store waits with for its write to be decided.
  using Waiter = std::function<void()>;

  struct Write {
    Write(std::uint64_t a, std::shared_ptr<const DailyRow> r, const StoreDeadline* d, const db::DbPool* p)
        : arrival(a), row(std::move(r)), deadline(d), pool(p) {}
    const std::uint64_t arrival;
    const std::shared_ptr<const DailyRow> row;  // the figures
    const StoreDeadline* const deadline;        // its store's (begun), valid while it waits
    const db::DbPool* const pool;               // its store's, valid while it waits

   private:
    friend class DailyQueue;
    // Under the queue's lock.
    State state_ = State::waiting;
    std::string failure_;
    bool acquire_failed_ = false;
    Waiter waiter_;
    boost::asio::any_io_executor work_;  // the waiter's executor, its work counted while it waits
  };
  using WritePtr = std::shared_ptr<const Write>;

  // A COMMIT that got no answer.
  struct Open {
    std::vector<WritePtr> writes;  // whose statements it carried, oldest first (not empty)
    std::vector<std::optional<std::string>> figures;  // the row's columns as the server held them before it
    std::string step;  // the failure text of the step whose COMMIT it was
    std::uint64_t arrival() const { return writes.back()->arrival; }
  };

  // What one try of a row works on: its waiting writes, oldest first; the arrival of the newest
  // figures committed (0: none); a COMMIT to settle before anything is written.
  struct Round {
    std::vector<WritePtr> writes;
    std::uint64_t committed = 0;
    std::optional<Open> open;
    // The earliest of the own deadlines of its writes but the turn's (its holder's, which the writer
    // keeps a copy of): the round runs no later than the earlier of the two.
    std::optional<StoreDeadline::Clock::time_point> others_give_up_at;
    StoreDeadline::Clock::time_point give_up_at(const StoreDeadline& holder) const {
      return others_give_up_at ? std::min(*others_give_up_at, holder.give_up_at()) : holder.give_up_at();
    }
  };

  struct Outcome {
    State state = State::waiting;
    std::string failure;  // when failed
    bool acquire_failed = false;  // it failed for want of a connection
  };

  // Which waiting writes a try that gave up fails.
  enum class GiveUp {
    all,             // the server cannot take the row's writes now
    expired,         // the holder's and those whose own deadlines passed
    others_expired,  // those whose own deadlines passed, not the holder's
  };

  // A row whose writes have all ended keeps the arrival of its last committed figures (and an open
  // COMMIT) for `keep` (rows are looked over at most every minute).
  explicit DailyQueue(std::chrono::steady_clock::duration keep = std::chrono::hours(24)) : keep_(keep) {}

  // Enters a write of the row `key`; `start_writer`: the row has no writer, and the caller starts one.
  std::shared_ptr<Write> join(const RowKey& key, std::uint64_t arrival, std::shared_ptr<const DailyRow> row,
                              const StoreDeadline* deadline, const db::DbPool* pool, bool& start_writer);
  // `waiter` is posted to `ex` (its executor) once `w` is decided and the writer has delivered the news
  // (take_decided, then wake), so that no store ends while the writer still holds what it gave it.
  void await_decided(const RowKey& key, const Write& w, Waiter waiter, const boost::asio::any_io_executor& ex);
  // A decided write's store to wake (none where it does not wait yet) and the executor to post it to.
  struct Wake {
    boost::asio::any_io_executor work;
    Waiter waiter;
  };
  // Takes the waiters of the row's writes decided since the last delivery, for `wake` to post; all but
  // `except`'s, when given (a holder whose pool the writer still holds).
  std::vector<Wake> take_decided(const RowKey& key, const Write* except = nullptr);
  static void wake(std::vector<Wake> wakes);
  // For the row's writer: the oldest write waiting and copies of its deadline and pool, or nothing,
  // and the writer ends (the news not delivered yet delivered; the next write to come starts one).
  struct Holder {
    WritePtr write;
    StoreDeadline deadline;
    db::DbPool pool;
  };
  std::optional<Holder> next_holder(const RowKey& key);
  // At the turn of `mine`: the row's round; nothing once `mine` is decided.
  std::optional<Round> round(const RowKey& key, const Write& mine) const;

  // What the server decided in a try, final whatever the try's end:
  // the open COMMIT's figures are the row's (its writes are stored) or not (they wait on);
  void settled(const RowKey& key, const Open& open, bool in_row);
  // `w` is stored (the newest figures committed move up to it);
  void stored(const RowKey& key, const Write& w);
  // `w` fails alone with `failure`.
  void failed_alone(const RowKey& key, const Write& w, std::string failure);
  // A COMMIT of `open`'s writes got no answer.
  void opened(const RowKey& key, Open open);
  // The try of `holder` gave up: the writes `which` says fail, with `open_failure` those that
  // arrived up to the row's open COMMIT (if any) and with `failure` the others.
  void gave_up(const RowKey& key, const Write& holder, GiveUp which, const std::string& failure, bool acquire_failed,
               const std::string& open_failure);

  // The row's writer failed: every write waiting fails, as gave_up(all) fails them, and the row has no
  // writer (the next write to come starts one). Returns the stores to wake.
  std::vector<Wake> writer_failed(const RowKey& key, const std::string& failure, const std::string& open_failure);

  Outcome outcome(const Write& w) const;
  // The row's open COMMIT, if any.
  std::optional<Open> open_of(const RowKey& key) const;
  // A write that ends before it is decided (its store was destroyed) leaves the row.
  void leave(const RowKey& key, const Write& w);
  // Rows known (writes waiting, figures committed or a COMMIT open within the time kept).
  std::size_t rows_known() const;

 private:
  struct Row {
    std::multimap<std::uint64_t, std::shared_ptr<Write>> waiting;  // by arrival
    bool written = false;  // a writer runs
    std::vector<std::shared_ptr<Write>> to_wake;  // decided, their waiters not posted yet
    std::uint64_t committed = 0;  // the arrival of the newest figures committed
    std::optional<Open> open;
    std::chrono::steady_clock::time_point touched_at{};  // of the last commit or open COMMIT
  };
  // Ends `w` (waiting in `row`) in `state`, its store to be woken; under the lock.
  static void decide(Row& row, const Write& w, State state, const std::string& failure, bool acquire_failed);
  // Takes the waiters of the writes decided, or `w`'s; under the lock.
  static std::vector<Wake> take_locked(Row& row, const Write* except = nullptr);
  // Fails the waiting writes of `row` that `which` says (`holder`: the try's, if any), those up to its
  // open COMMIT with `open_failure`; under the lock.
  static void fail_locked(Row& row, const Write* holder, GiveUp which, const std::string& failure,
                          bool acquire_failed, const std::string& open_failure);
  static Wake take_waiter(Write& w);
  Row* find_locked(const RowKey& key);
  // Forgets `key` once it has nothing to remember; under the lock.
  void forget_if_idle(const RowKey& key);
  void prune_locked(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration keep_;
  mutable std::mutex mutex_;
  std::unordered_map<RowKey, Row, RowKeyHash> rows_;
  std::chrono::steady_clock::time_point pruned_at_{};
};

}  // namespace brisvane::http_server_units::report
