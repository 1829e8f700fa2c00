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
#include "http_server_units/report/value_rules.h"
#include "pub_vars/handoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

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

// Whether a newer write of the row may stand for `row`'s: only where the table's traits show that
// none of its figures could be refused where the newer ones are taken.
// Tables not read yet have no plain table (StoreTables::of).
bool is_replaceable(const StoreTable& traits, const DailyRow& row) {
  if (!traits.plain) return false;
  return std::none_of(row.columns.begin(), row.columns.end(),
                      [&](const DailyColumn& c) { return could_refuse(traits, c.name, c.value); });
}

// What one try decided, to the queue; the try's failure propagates (to the retry), after what it
// leaves open is noted: the figures of a COMMIT that got no answer, or of a statement on a table
// without transactions whose outcome no look-up can tell (`undecidable`: never made again).
bool apply(const RowKey& key, const StoreTable& traits, const DailyQueue::Round& round, const DailyTry& t,
           bool& undecidable) {
  DailyQueue& queue = daily_queue();
  if (t.open_in_row) queue.settled(key, *round.open, *t.open_in_row);
  for (const auto& [w, failure] : t.refused) queue.failed_alone(key, *w, failure);
  for (const auto& w : t.replaced) queue.replaced(key, *w);
  if (!t.failure) {
    queue.committed(key, t.written.get(), round.writes);
    return true;
  }
  const db::DbError& e = *t.failure;
  const bool sent_and_lost = e.is_connection_lost() && !e.is_unsent();
  if (!traits.transactional) {
    // What the server answered there is stored, whatever came after: a statement needs no COMMIT.
    if (t.written) queue.committed(key, t.written.get(), round.writes);
    if (sent_and_lost && t.unanswered && t.inserting) {
      undecidable = true;
      queue.opened(key, {t.unanswered->arrival, t.unanswered->row, std::string(t.step)});
    }
  } else if (sent_and_lost && t.committing && t.written) {
    queue.opened(key, {t.written->arrival, t.written->row, std::string(t.step)});
  }
  throw e;
}

// The round of `mine`'s row, chosen when the connection is there, made again while the server cannot
// be reached or a lock conflicts, within the store's deadline; every outcome goes to the queue. A
// try cut off on the way holds its locks on the server until its transaction ends (the server rolls
// back one that is not committed, at the latest when the idle session ends); the try made again waits
// for them and then sees what the lost try left: its row committed (settled by its figures) or
// nothing.
net::awaitable<void> write_rounds(const db::DbPool& pool, const StoreTable& traits, const RowKey& key,
                                  const DailyQueue::Write& mine, StoreDeadline& deadline) {
  std::string_view step;  // the failure text of the step in progress; empty while acquiring
  bool undecidable = false;
  auto attempt = [&]() -> net::awaitable<bool> {
    step = {};
    db::Lease lease = co_await pool.acquire();
    std::optional<DailyQueue::Round> round = daily_queue().round(key, mine);
    if (!round) co_return true;
    DailyTry t = co_await try_daily_round(lease, traits, key, *round);
    step = t.step;
    co_return apply(key, traits, *round, t, undecidable);
  };
  auto retryable = [&](const db::DbError& e) {
    if (e.is_unsent()) return true;
    if (undecidable) return false;
    return e.is_connection_lost() || is_lock_conflict(e);
  };
  std::optional<std::string> failure;
  std::optional<std::string> open_failure;
  bool acquire_failed = false;
  try {
    (void)co_await retry_unsent<bool>(attempt, STATISTIC_STORE, deadline, retryable);
  } catch (const db::DbError& e) {
    if (is_statement_refusal(e)) store_tables_changed(pool);  // read them again: a table, column or index went
    if (auto open = daily_queue().open_of(key)) {
      open_failure = unknown_outcome_text(open->step, open->row->identity, OutcomeUnknown(e));
    }
    acquire_failed = step.empty();
    failure = acquire_failed ? std::string(e.what()) : std::string(step) + e.what();
  } catch (const std::exception& e) {
    failure = std::string(step) + e.what();
  }
  if (failure) daily_queue().gave_up(key, *failure, acquire_failed, open_failure.value_or(*failure));
}

}  // namespace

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
  const auto tables = co_await store_tables(pool);
  const StoreTable& traits = tables->of(own.table);
  if (!own.script_name) co_return co_await insert_unnamed(pool, own, deadline);
  const RowKey key{own.table, own.device_id, *own.script_name, day_text(own.time)};
  const bool replaceable = is_replaceable(traits, own);
  auto mine = daily_queue().join(key, arrival, std::make_shared<const DailyRow>(std::move(own)), replaceable);
  if (!mine) co_return std::nullopt;  // figures that arrived later are stored already
  struct Leave {
    const RowKey& key;
    const DailyQueue::Write& w;
    ~Leave() { daily_queue().leave(key, w); }
  } leave{key, *mine};
  std::string turn = handoff_key({key.table, key.device_id});  // named: GCC 12 cannot take an initializer list inside a co_await's arguments
  FifoHandoff::Permit permit = co_await device_turns().acquire(std::move(turn));
  while (daily_queue().round(key, *mine)) co_await write_rounds(pool, traits, key, *mine, deadline);
  const DailyQueue::Outcome outcome = daily_queue().outcome(*mine);
  if (outcome.state == DailyQueue::State::stored) co_return std::nullopt;
  if (outcome.acquire_failed) store_log()->error("Failed to acquire DB connection: {}", logs::esc(outcome.failure));
  co_return outcome.failure;
}

}  // namespace brisvane::http_server_units::report
