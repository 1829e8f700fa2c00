#include "http_server_units/report/daily_row.h"

#include "http_server_units/report/arrival.h"
#include "http_server_units/report/daily_queue.h"
#include "http_server_units/report/daily_try.h"
#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/insert_once.h"
#include "http_server_units/report/store_errors.h"
#include "http_server_units/report/store_retry.h"
#include "http_server_units/report/store_tables.h"
#include "http_server_units/report/store_values.h"
#include "pub_vars/handoff.h"
#include "pub_vars/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

namespace brisvane::http_server_units::report {

namespace {

using impl::STATISTIC_STORE;
using impl::store_log;

// The daily rows of one device and table are checked and written one at a time in the process: the
// server serialises them anyway (the check locks the device's rows of the day), and a statistic
// waiting here holds no connection.
FifoHandoff& device_turns() {
  static auto* turns = new FifoHandoff(1);  // used by stores until the process exits
  return *turns;
}

// The daily rows' own thread: the statements of a row's round follow one another, each waiting for
// the answer to the one before, so on a thread of their own they do not queue behind the sessions'
// work on the worker threads. The stores of the writes decided are woken from another while the
// writer goes on with its row.
net::any_io_executor rows_executor() {
  static const net::any_io_executor rows = own_thread_executor();
  return rows;
}
net::any_io_executor wake_executor() {
  static const net::any_io_executor waking = own_thread_executor();
  return waking;
}

// The failure of the writes of a row whose writer failed, followed by the cause.
constexpr std::string_view WRITER_FAILED = "the daily row's writer failed: ";

DailyQueue& daily_queue() {
  static auto* queue = new DailyQueue;  // used by stores until the process exits
  return *queue;
}

// Without a script name: inserted, with no check to make.
net::awaitable<std::optional<std::string>> insert_unnamed(const db::DbPool& pool, const DailyRow& row,
                                                          StoreDeadline& deadline) {
  RowIdentity identity{{"device_id", "script_name"}, {row.device_id, nullptr}};
  for (const auto& c : row.columns) {
    if (!c.identifies) continue;
    identity.columns.push_back(c.name);
    identity.values.push_back(c.value);
  }
  auto [sql, params] = daily_insert(row);
  co_return co_await insert_once_reported(pool, row.table, std::move(sql), std::move(params), std::move(identity),
                                          STATISTIC_STORE, row.insert_failure, row.identity, deadline);
}

// The failure of the writes carried by the row's open COMMIT, if it has one, when a try ends with `e`.
std::optional<std::string> open_failure_text(const RowKey& key, const db::DbError& e) {
  auto open = daily_queue().open_of(key);
  if (!open) return std::nullopt;
  return unknown_outcome_text(open->step, open->writes.back()->row->identity, OutcomeUnknown(e));
}

// What one try decided, to the queue (daily_queue.h states the rules), case by case; the try's error
// then propagates, for the retry to judge. `undecidable`: a statement went out whose outcome no look-up
// can tell. A try whose time ran out fails the writes whose own deadlines passed (the turn's, `mine`,
// is judged by its retry).
void apply(const RowKey& key, const DailyQueue::Round& round, const DailyQueue::Write& mine, const DailyTry& t,
           bool& undecidable) {
  using End = DailyTry::End;
  DailyQueue& queue = daily_queue();
  if (t.open_in_row) queue.settled(key, *round.open, *t.open_in_row);
  for (const auto& [w, failure] : t.refused) queue.failed_alone(key, *w, failure);
  for (const auto& w : t.trialled) queue.stored(key, *w);  // judged, undone: the row keeps the newer figures
  switch (t.end) {
    case End::done:
      for (const auto& w : t.answered) queue.stored(key, *w);
      return;
    case End::answered_error:
    case End::lost:
      if (t.transaction) break;  // the server rolls the statements back: their writes wait for the next try
      // Without a transaction each statement answered stands.
      for (const auto& w : t.answered) queue.stored(key, *w);
      if (t.end == End::lost && t.unanswered && t.inserting && !t.error->is_unsent()) {
        // The row is there or not, and no look-up can tell while the server may still be inserting it.
        undecidable = true;
        queue.failed_alone(key, *t.unanswered,
                           unknown_outcome_text(t.step, t.unanswered->row->identity, OutcomeUnknown(*t.error)));
      }
      break;
    case End::lost_in_commit:
      // Settled by the row's figures at the next check.
      if (!t.answered.empty()) queue.opened(key, {t.answered, t.figures, std::string(t.step)});
      break;
  }
  if (t.out_of_time) {
    const std::string failure = std::string(t.step) + t.error->what();
    queue.gave_up(key, mine, DailyQueue::GiveUp::others_expired, failure, false,
                  open_failure_text(key, *t.error).value_or(failure));
  }
  throw *t.error;
}

// The rounds of `mine`'s row, each chosen when the connection is there, made again while the server
// cannot be reached or a lock conflicts, within `mine`'s deadline; every outcome goes to the queue. A
// try cut off on the way holds its locks on the server until its transaction ends (the server rolls
// back one that is not committed, at the latest when the idle session ends); the try made again waits
// for them and then sees what the lost try left.
net::awaitable<void> write_rounds(const db::DbPool& pool, const RowKey& key, const DailyQueue::Write& mine,
                                  StoreDeadline& deadline) {
  std::string_view step;  // the failure text of the step in progress; empty while acquiring
  bool undecidable = false;
  auto attempt = [&]() -> net::awaitable<bool> {
    step = {};
    // The others decided so far (one whose own time ran out, say) need not wait for the holder's end:
    // the writer holds nothing of theirs.
    DailyQueue::wake(daily_queue().take_decided(key, &mine));
    db::Lease lease = co_await pool.acquire();
    std::optional<DailyQueue::Round> round = daily_queue().round(key, mine);
    if (!round) co_return true;
    const auto tables = known_store_tables(pool);
    DailyTry t = co_await try_daily_round(lease, tables->of(key.table), key, *round, round->give_up_at(deadline));
    step = t.step;
    if (t.index_gone) store_tables_changed(pool);
    apply(key, *round, mine, t, undecidable);
    co_return true;
  };
  auto retryable = [&](const db::DbError& e) {
    if (e.is_unsent()) return true;
    if (undecidable) return false;
    return e.is_connection_lost() || is_lock_conflict(e);
  };
  std::optional<std::string> failure;
  std::optional<std::string> open_failure;
  bool acquire_failed = false;
  auto which = DailyQueue::GiveUp::all;
  try {
    (void)co_await retry_unsent<bool>(attempt, STATISTIC_STORE, deadline, retryable);
  } catch (const db::DbError& e) {
    if (is_statement_refusal(e)) store_tables_changed(pool);  // read them again: a table, column or index went
    open_failure = open_failure_text(key, e);
    if (retryable(e)) which = DailyQueue::GiveUp::expired;  // out of time: others may still have theirs
    acquire_failed = step.empty();
    failure = acquire_failed ? std::string(e.what()) : std::string(step) + e.what();
  } catch (const std::exception& e) {
    failure = std::string(step) + e.what();
  }
  if (failure) daily_queue().gave_up(key, mine, which, *failure, acquire_failed, open_failure.value_or(*failure));
}

struct WriterFault {
  std::mutex mutex;
  std::function<void()> fault;  // set by tests
};
WriterFault& writer_fault() {
  static auto* f = new WriterFault;  // used by writers until the process exits
  return *f;
}

// The test's fault, if one is set (a copy: a test may set another meanwhile).
void strike_writer_fault() {
  std::function<void()> fault;
  {
    std::lock_guard lock(writer_fault().mutex);
    fault = writer_fault().fault;
  }
  if (fault) fault();
}

// The row's rounds under the device's turn until no write of the row waits, each with its holder's
// deadline and pool, whose copies go before the stores decided are woken (from the waking thread,
// while the next round begins).
net::awaitable<void> write_rounds_of_row(const RowKey& key) {
  const std::string turn = handoff_key({key.table, key.device_id});
  for (;;) {
    {
      strike_writer_fault();
      std::optional<DailyQueue::Holder> holder = daily_queue().next_holder(key);
      if (!holder) break;
      FifoHandoff::Permit permit = co_await device_turns().acquire(turn);
      co_await write_rounds(holder->pool, key, *holder->write, holder->deadline);
    }
    auto wakes = daily_queue().take_decided(key);  // a round decides its holder's write at least
    net::post(wake_executor(), [wakes = std::move(wakes)]() mutable { DailyQueue::wake(std::move(wakes)); });
  }
}

// The row's writer, on the daily rows' thread. Whatever escapes its rounds fails every write of the
// row waiting with its text, and the row is left without a writer, so that no store waits for one
// that has ended and the next write to come starts another.
net::awaitable<void> write_row(RowKey key) {
  std::string failure;
  try {
    co_await write_rounds_of_row(key);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  store_log()->error("{}{}", WRITER_FAILED, logs::esc(failure));
  const std::string text = std::string(WRITER_FAILED) + failure;
  const db::DbError cause(db::DbErrorKind::Io, 0, text);
  DailyQueue::wake(daily_queue().writer_failed(key, text, open_failure_text(key, cause).value_or(text)));
}

}  // namespace

void set_row_writer_fault(std::function<void()> fault) {
  std::lock_guard lock(writer_fault().mutex);
  writer_fault().fault = std::move(fault);
}

std::pair<std::string, db::Params> daily_insert(const DailyRow& row) {
  std::string names = "device_id, script_name";
  std::string values = "?, ?";
  db::Params params{row.device_id, text_or_null(row.script_name)};
  for (const auto& c : row.columns) {
    names += fmt::format(", {}", c.name);
    values += ", ?";
    params.push_back(c.value);
  }
  params.emplace_back(time_text(row.time));
  return {fmt::format("INSERT INTO {} ({}, createTime) VALUES ({}, ?)", row.table, names, values), std::move(params)};
}

net::awaitable<std::optional<std::string>> write_daily_row(const db::DbPool& pool, DailyRow own,
                                                           std::uint64_t arrival, StoreDeadline& deadline) {
  (void)co_await store_tables(pool);  // what is known of the tables, read first where it must be
  if (!own.script_name) co_return co_await insert_unnamed(pool, own, deadline);
  const RowKey key{own.table, own.device_id, *own.script_name, day_text(own.time)};
  deadline.begin(StoreDeadline::Clock::now());
  bool start_writer = false;
  auto mine = daily_queue().join(key, arrival, std::make_shared<const DailyRow>(std::move(own)), &deadline, &pool,
                                 start_writer);
  struct Leave {
    const RowKey& key;
    const DailyQueue::Write& w;
    ~Leave() { daily_queue().leave(key, w); }
  } leave{key, *mine};
  if (start_writer) spawn(rows_executor(), "write daily row", write_row(key));
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&](auto waiter) {
        const net::any_io_executor ex = net::get_associated_executor(waiter);
        auto held = std::make_shared<decltype(waiter)>(std::move(waiter));  // move-only: shared by the call
        daily_queue().await_decided(key, *mine, [held] { std::move(*held)(); }, ex);
      },
      net::use_awaitable);
  const DailyQueue::Outcome outcome = daily_queue().outcome(*mine);
  if (outcome.state == DailyQueue::State::stored) co_return std::nullopt;
  if (outcome.acquire_failed) store_log()->error("Failed to acquire DB connection: {}", logs::esc(outcome.failure));
  co_return outcome.failure;
}

}  // namespace brisvane::http_server_units::report
