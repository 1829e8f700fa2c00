#include "http_server_units/report/daily_row.h"

#include "http_server_units/report/daily_queue.h"
#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/insert_once.h"
#include "http_server_units/report/store_retry.h"
#include "http_server_units/report/store_tables.h"
#include "pub_vars/handoff.h"

#include <fmt/format.h>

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

// The turn of a device in a table, and a row (one script's) within it.
std::string turn_key(std::string_view table, const std::string& device_id) {
  return fmt::format("{}\x1f{}", table, device_id);
}
std::string row_key(const std::string& turn, const std::string& script_name) { return turn + '\x1f' + script_name; }

// The failure text of a write whose outcome stays open, naming the statistic whose figures it carried.
std::string unknown_text(std::string_view step, const DailyRow& row, const db::DbError& e) {
  return unknown_outcome_text(step, row.identity, OutcomeUnknown(e));
}

// The server's refusal of a value of `row`, judged without a statement.
std::optional<std::string> refusal_of(const StoreTable& traits, const DailyRow& row) {
  if (auto r = value_refusal(traits, "device_id", row.device_id)) return r;
  if (row.script_name) {
    if (auto r = value_refusal(traits, "script_name", *row.script_name)) return r;
  }
  for (const auto& c : row.columns) {
    if (auto r = value_refusal(traits, c.name, c.value)) return r;
  }
  return std::nullopt;
}

std::string insert_sql(const DailyRow& row) {
  std::string names = "device_id, script_name";
  std::string values = "?, ?";
  for (const auto& c : row.columns) {
    names += fmt::format(", {}", c.name);
    values += ", ?";
  }
  if (row.create_time_now) {
    names += ", createTime";
    values += ", NOW()";
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", row.table, names, values);
}

db::Params insert_values(const DailyRow& row) {
  db::Params values{row.device_id, text_or_null(row.script_name)};
  for (const auto& c : row.columns) values.push_back(c.value);
  return values;
}

// Without a script name: inserted, with no check to make.
net::awaitable<std::optional<std::string>> insert_unnamed(const db::DbPool& pool, const DailyRow& row,
                                                          const RetryPacing& pacing) {
  RowIdentity identity{{"device_id", "script_name"}, {row.device_id, nullptr}};
  for (const auto& c : row.columns) {
    if (!c.identifies) continue;
    identity.columns.push_back(c.name);
    identity.values.push_back(c.value);
  }
  co_return co_await insert_once_reported(pool, row.table, insert_sql(row), insert_values(row), std::move(identity),
                                          STATISTIC_STORE, row.insert_failure, row.identity, pacing);
}

// One write of the newest figures waiting for the row `key` (those of `mine` or newer ones, chosen
// when the connection is there), under the device's turn; its outcome goes to the queue.
// The check is a locking read of the device's rows of the day through the device's index (named: on
// a day without rows the optimiser may take the time index, whose range holds every device's rows),
// so it locks only those rows and the gap where the day's row would go; the day is the database's
// (CURDATE() in the session's UTC, the clock of the row's createTime). A try cut off on the way holds
// these locks on the server until its transaction ends (the server rolls back one that is not
// committed, at the latest when the idle session ends); the try made again waits for them and then
// sees what the lost try left: its row committed (updated again: the figures are replaced, not added
// to) or nothing. A lock conflict before the COMMIT (a lock wait that timed out, a deadlock of two
// scripts of one device meeting in an empty gap) leaves nothing written and is tried again.
net::awaitable<void> write_newest(const db::DbPool& pool, const StoreTable& traits, const std::string& key,
                                  const DailyQueue::Write& mine, const RetryPacing& pacing) {
  std::shared_ptr<const DailyQueue::Write> current = daily_queue().next(key, mine);
  const DailyRow& first = *current->row;  // the table, device and script of every write of the row
  const std::string hint =
      traits.has_device_index ? fmt::format(" FORCE INDEX ({})", device_index_of(first.table)) : std::string();
  const std::string check = fmt::format(
      "SELECT id, CURDATE() FROM {}{} WHERE device_id = ? AND createTime >= CURDATE() AND "
      "createTime < CURDATE() + INTERVAL 1 DAY AND DATE(createTime) = CURDATE() AND script_name = ? FOR UPDATE",
      first.table, hint);
  const db::Params keys{first.device_id, text_or_null(first.script_name)};

  std::string_view step;  // the failure text of the step in progress; empty while acquiring
  std::shared_ptr<const DailyQueue::Write> open;  // its COMMIT went out unanswered; no check has seen the outcome yet
  bool undecidable = false;  // an INSERT into a table without transactions was cut off
  auto attempt = [&]() -> net::awaitable<bool> {
    step = {};
    db::Lease lease = co_await pool.acquire();
    current = daily_queue().next(key, mine);
    const DailyRow& row = *current->row;
    step = row.check_failure;
    bool inserting = false;
    auto statements = [&]() -> net::awaitable<void> {
      auto found = co_await lease.query(check, keys);
      open.reset();  // the check waited for the lost try's locks: what it left is in `found`
      if (!found.rows.empty()) {
        step = row.update_failure;
        std::string set;
        db::Params params;
        for (const auto& c : row.columns) {
          set += fmt::format("{}{} = ?", set.empty() ? "" : ", ", c.name);
          params.push_back(c.value);
        }
        std::string ids;
        for (const auto& r : found.rows) {
          ids += ids.empty() ? "?" : ", ?";
          params.emplace_back(r.get<std::uint64_t>(0));
        }
        params.insert(params.end(), {row.device_id, text_or_null(row.script_name), found.rows[0].get<std::string>(1)});
        std::string sql = fmt::format(
            "UPDATE {} SET {} WHERE id IN ({}) AND device_id = ? AND script_name = ? AND DATE(createTime) = ?",
            row.table, set, ids);
        co_await lease.execute(std::move(sql), std::move(params));
      } else {
        step = row.insert_failure;
        inserting = true;
        co_await lease.execute(insert_sql(row), insert_values(row));
      }
    };
    const impl::TryEnd end = co_await impl::run_try(lease, statements);
    if (!end.failure) co_return true;
    if (end.failure->is_connection_lost()) {
      if (!traits.transactional && inserting && !end.failure->is_unsent()) undecidable = true;
      else if (end.committing) open = current;
    }
    throw *end.failure;
  };
  auto retryable = [&](const db::DbError& e) {
    if (e.is_unsent()) return true;
    if (undecidable) return false;
    return e.is_connection_lost() || is_lock_conflict(e);
  };
  std::optional<std::string> failure;
  bool refused = false;
  try {
    (void)co_await retry_unsent<bool>(attempt, STATISTIC_STORE, pacing, retryable);
  } catch (const db::DbError& e) {
    refused = is_refusal(e) && !open && !undecidable;
    if (open) failure = unknown_text(step, *open->row, e);
    else if (undecidable) failure = unknown_text(step, *current->row, e);
    else failure = std::string(step) + e.what();
  } catch (const std::exception& e) {
    failure = std::string(step) + e.what();
  }
  if (!failure) {
    daily_queue().committed(key, *current);
  } else if (refused) {
    daily_queue().refused(key, *current, std::move(*failure));
  } else {
    daily_queue().failed(key, *current, std::move(*failure), step.empty());
  }
}

}  // namespace

net::awaitable<std::optional<std::string>> write_daily_row(const db::DbPool& pool, DailyRow own,
                                                           std::uint64_t arrival, std::optional<RetryPacing> pacing) {
  const RetryPacing paced = pacing ? *pacing : RetryPacing::for_pool(pool);
  const auto tables = co_await store_tables(pool);
  const StoreTable& traits = tables->of(own.table);
  if (!own.script_name) co_return co_await insert_unnamed(pool, own, paced);
  const std::string turn = turn_key(own.table, own.device_id);
  const std::string key = row_key(turn, *own.script_name);
  // Refused alone, before it could stand for others or be stood for.
  if (auto refusal = refusal_of(traits, own)) {
    co_return std::string(daily_queue().has_committed(key) ? own.update_failure : own.insert_failure) + *refusal;
  }
  auto mine = daily_queue().join(key, arrival, std::make_shared<const DailyRow>(std::move(own)));
  if (!mine) co_return std::nullopt;  // figures that arrived later are stored already
  struct Leave {
    const std::string& key;
    const DailyQueue::Write& w;
    ~Leave() { daily_queue().leave(key, w); }
  } leave{key, *mine};
  FifoHandoff::Permit permit = co_await device_turns().acquire(turn);
  while (daily_queue().next(key, *mine)) co_await write_newest(pool, traits, key, *mine, paced);
  const DailyQueue::Outcome outcome = daily_queue().outcome(*mine);
  if (outcome.state == DailyQueue::State::stored) co_return std::nullopt;
  if (outcome.acquire_failed) store_log()->error("Failed to acquire DB connection: {}", logs::esc(outcome.failure));
  co_return outcome.failure;
}

}  // namespace brisvane::http_server_units::report
