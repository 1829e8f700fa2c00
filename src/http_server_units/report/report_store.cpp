#include "http_server_units/report/report_store.h"

#include "logs/logs.h"
#include "pub_vars/handoff.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace brisvane::http_server_units::report {

namespace {

// The rows come from the WebSocket intake, whose log target they keep.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logs::get("brisvane::websocket_server");
  return logger;
}

// The daily rows of one device and table are checked and written one at a time in the process: the
// server serialises them anyway (the check locks the device's rows of the day), and a statistic
// waiting here holds no connection.
FifoHandoff& daily_row_locks() {
  static auto* locks = new FifoHandoff(1);  // used by stores until the process exits
  return *locks;
}

std::string daily_key(std::string_view table, const std::string& device_id) {
  return fmt::format("{}\x1f{}", table, device_id);
}

constexpr const char* STATISTIC_STORE = "保存统计信息";

std::string db_text(const std::exception& e) { return e.what(); }

std::string identity_text(const std::string& device_id, const std::optional<std::string>& script_name,
                          const std::string& serial) {
  return fmt::format("device_id={}, script_name={}, serial={}", logs::esc(device_id),
                     script_name ? logs::esc(*script_name) : std::string("None"), logs::esc(serial));
}

// The failure text of a statistic whose store ended with its outcome open.
std::string unknown_text(const StatisticKey& s, const std::exception& e) {
  return fmt::format("({}) {}", identity_text(s.device_id, s.script_name, s.serial), e.what());
}

// Undoes what a try's transaction did after the server answered it with an error (a lock wait that
// timed out undoes its statement alone). A failure here leaves the connection to the pool, which
// drops one still in a transaction.
net::awaitable<void> roll_back(db::Lease& lease) {
  try {
    co_await lease.rollback();
  } catch (const db::DbError&) {
  }
}

// How one try of a transaction ended: its error (none: committed), and whether its COMMIT went out.
struct TryEnd {
  std::optional<db::DbError> failure;
  bool committing = false;
};

// Runs `statements` (a coroutine on `lease`) and the COMMIT in one transaction. A failure the server
// answered (a refusal, a lock conflict) has the rest rolled back: nothing of the try stays.
template <class Statements>
net::awaitable<TryEnd> run_try(db::Lease& lease, Statements& statements) {
  TryEnd end;
  try {
    co_await lease.begin();
    co_await statements();
    end.committing = true;
    co_await lease.commit();
  } catch (const db::DbError& e) {
    end.failure = e;
  }
  if (end.failure && !end.failure->is_connection_lost()) co_await roll_back(lease);
  co_return end;
}

// The tables the stores write, and the (device_id, createTime) index of each daily table.
constexpr std::array<std::string_view, 6> STORE_TABLES = {"report_records",        "report_statistics",
                                                          "report_income",         "report_income_history",
                                                          "report_cash_history",   "device_action_logs"};
struct DeviceIndex {
  std::string_view table;
  std::string_view index;
};
constexpr std::array<DeviceIndex, 2> DEVICE_INDEXES = {{{"report_income", "idx_device_date"},
                                                        {"report_statistics", "idx_device_create_time"}}};

// What check_store_tables found of each of STORE_TABLES: written at start, read by every store.
struct TableTraits {
  std::atomic<bool> transactional{true};
  std::atomic<bool> has_device_index{true};
};

std::array<TableTraits, STORE_TABLES.size()>& table_traits() {
  static std::array<TableTraits, STORE_TABLES.size()> traits;
  return traits;
}

TableTraits* traits_of(std::string_view table) {
  for (std::size_t i = 0; i < STORE_TABLES.size(); ++i) {
    if (STORE_TABLES[i] == table) return &table_traits()[i];
  }
  return nullptr;
}

std::string_view device_index_of(std::string_view table) {
  for (const auto& d : DEVICE_INDEXES) {
    if (d.table == table) return d.index;
  }
  return {};
}

std::string sys_day_text(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::chrono::system_clock::time_point now_on(const DayClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace

std::string statistic_day(std::chrono::system_clock::time_point now) {
  return sys_day_text(std::chrono::floor<std::chrono::days>(now));
}

void log_store_retry(const char* what, const db::DbError& error) {
  log()->warn("{}未送达数据库，稍后重试: {}", what, logs::esc(error.what()));
}

void log_store_conflict(const char* what, const db::DbError& error) {
  log()->info("{}与并发写入锁冲突，稍后重试: {}", what, logs::esc(error.what()));
}

void log_store_retry_end(const char* what, int retries, const db::DbError* error) {
  if (error == nullptr) {
    log()->info("{}重试{}次后成功", what, retries);
  } else {
    log()->warn("{}重试{}次后失败: {}", what, retries, logs::esc(error->what()));
  }
}

RetryPacing RetryPacing::for_pool(const db::DbPool& pool) {
  const db::PoolOptions& o = pool.options();
  RetryPacing pacing;
  pacing.settle = o.lock_wait_timeout + o.idle_session_timeout + std::chrono::seconds(5);
  return pacing;
}

StoreTable store_table(std::string_view table) {
  const TableTraits* t = traits_of(table);
  if (t == nullptr) return {};
  return {t->transactional.load(std::memory_order_relaxed), t->has_device_index.load(std::memory_order_relaxed)};
}

net::awaitable<void> check_store_tables(db::DbPool pool) {
  std::string in;
  db::Params names;
  for (auto t : STORE_TABLES) {
    in += in.empty() ? "?" : ", ?";
    names.emplace_back(std::string(t));
  }
  std::unordered_map<std::string, StoreTable> found;
  std::optional<std::string> error;
  try {
    auto engines = co_await pool.query(
        "SELECT t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS FROM information_schema.TABLES t "
        "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
        "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME IN (" + in + ")",
        names);
    auto indexes = co_await pool.query(
        "SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" + in + ")",
        names);
    for (const auto& row : engines.rows) {
      const std::string name = row.get<std::string>(0);
      StoreTable t;
      t.transactional = row.opt<std::string>(2).value_or("") == "YES";
      t.has_device_index = device_index_of(name).empty();
      if (!t.transactional) {
        log()->warn("数据表{}的存储引擎{}不支持事务：写入时连接中断的记录无法确认是否已保存，不会重试", logs::esc(name),
                    logs::esc(row.opt<std::string>(1).value_or("NULL")));
      }
      found.emplace(name, t);
    }
    for (const auto& row : indexes.rows) {
      auto it = found.find(row.get<std::string>(0));
      if (it != found.end() && device_index_of(it->first) == row.get<std::string>(1)) it->second.has_device_index = true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    log()->warn("读取报告数据表的存储引擎失败: {}", logs::esc(*error));
    co_return;
  }
  for (const auto& [name, t] : found) {
    if (!t.has_device_index) {
      log()->warn("数据表{}缺少索引{}：每日记录的检查将逐条读取该设备的全部记录", logs::esc(name),
                  device_index_of(name));
    }
  }
  for (std::size_t i = 0; i < STORE_TABLES.size(); ++i) {
    auto it = found.find(std::string(STORE_TABLES[i]));
    const StoreTable t = it == found.end() ? StoreTable{} : it->second;
    table_traits()[i].transactional.store(t.transactional, std::memory_order_relaxed);
    table_traits()[i].has_device_index.store(t.has_device_index, std::memory_order_relaxed);
  }
}

namespace {

struct InsertOnce {
  std::string look_up;
  db::Params identity;
  bool transactional = true;
  std::optional<std::uint64_t> unconfirmed;  // the first id of a try whose COMMIT got no answer
  bool undecidable = false;  // cut off where no look-up can tell what it left: never made again
};

net::awaitable<bool> insert_once_try(const db::DbPool& pool, const std::string& sql, const db::Params& params,
                                     InsertOnce& state) {
  db::Lease lease = co_await pool.acquire();
  if (state.unconfirmed) {
    db::Params look_up;  // named: GCC 12 cannot take an initializer list inside a co_await's arguments
    look_up.reserve(1 + state.identity.size());
    look_up.emplace_back(*state.unconfirmed);
    look_up.insert(look_up.end(), state.identity.begin(), state.identity.end());
    auto found = co_await lease.query(state.look_up, std::move(look_up));
    if (!found.rows.empty()) co_return true;
    state.unconfirmed.reset();  // decided: the lost try left nothing
  }
  db::QueryResult inserted;
  auto insert = [&]() -> net::awaitable<void> { inserted = co_await lease.query(sql, params); };
  const TryEnd end = co_await run_try(lease, insert);
  if (!end.failure) co_return true;
  if (end.failure->is_connection_lost() && !end.failure->is_unsent()) {
    if (!state.transactional) {
      state.undecidable = true;  // the INSERT stays whether or not its answer came
    } else if (end.committing) {
      if (inserted.last_insert_id != 0) state.unconfirmed = inserted.last_insert_id;
      else state.undecidable = true;
    }
  }
  throw *end.failure;
}

std::string look_up_sql(std::string_view table, const std::vector<std::string_view>& columns) {
  std::string sql = fmt::format("SELECT id FROM {} WHERE id = ?", table);
  for (auto c : columns) sql += fmt::format(" AND `{}` <=> ?", c);
  return sql + " LOCK IN SHARE MODE";
}

}  // namespace

net::awaitable<void> insert_once(const db::DbPool& pool, std::string_view table, const std::string& sql,
                                 const db::Params& params, RowIdentity identity, const char* what,
                                 std::optional<RetryPacing> pacing) {
  InsertOnce state{look_up_sql(table, identity.columns), std::move(identity.values),
                   store_table(table).transactional};
  auto attempt = [&] { return insert_once_try(pool, sql, params, state); };
  auto retryable = [&](const db::DbError& e) {
    if (e.is_unsent()) return true;
    if (state.undecidable) return false;
    return e.is_connection_lost() || is_lock_conflict(e);
  };
  std::optional<OutcomeUnknown> unknown;
  try {
    (void)co_await retry_unsent<bool>(attempt, what, pacing ? *pacing : RetryPacing::for_pool(pool), retryable);
  } catch (const db::DbError& e) {
    if (!state.unconfirmed && !state.undecidable) throw;
    unknown.emplace(e);
  }
  if (unknown) throw *unknown;
}

namespace {

std::string report_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO report_records (device_id, user_token, script_name, serial, report_type, description, content) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

std::string rows_text(const std::vector<ReportRow>& rows) {
  std::string text;
  for (const auto& r : rows) {
    if (!text.empty()) text += "; ";
    text += identity_text(r.device_id, r.script_name, r.serial);
  }
  return text;
}

}  // namespace

net::awaitable<void> insert_reports(db::DbPool pool, std::vector<ReportRow> rows) {
  std::optional<std::string> failure;
  bool unknown = false;
  bool row_by_row = false;
  try {
    db::Params params;
    params.reserve(rows.size() * 7);
    for (const auto& r : rows) {
      params.insert(params.end(), {r.device_id, text_or_null(r.user_token), text_or_null(r.script_name), r.serial,
                                   r.report_type, text_or_null(r.description), r.content});
    }
    const ReportRow& first = rows.front();
    RowIdentity identity{{"device_id", "user_token", "script_name", "serial", "report_type", "description"},
                         {first.device_id, text_or_null(first.user_token), text_or_null(first.script_name),
                          first.serial, first.report_type, text_or_null(first.description)}};
    const std::string sql = report_insert_sql(rows.size());
    co_await insert_once(pool, "report_records", sql, params, std::move(identity), "保存报告记录");
  } catch (const OutcomeUnknown& e) {
    failure = e.what();
    unknown = true;
  } catch (const db::DbError& e) {
    failure = e.what();
    row_by_row = rows.size() > 1 && is_refusal(e);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    for (const auto& r : rows) {
      log()->info("成功保存报告记录: device_id={}, serial={}", logs::esc(r.device_id), logs::esc(r.serial));
    }
    co_return;
  }
  if (unknown) {
    log()->error("保存报告记录结果未知（可能已保存，不再重试）: {}; {}", logs::esc(*failure), rows_text(rows));
    co_return;
  }
  if (row_by_row) {
    for (auto& r : rows) {
      std::vector<ReportRow> one{std::move(r)};
      co_await insert_reports(pool, std::move(one));
    }
    co_return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) log()->error("保存报告记录失败: {}", logs::esc(*failure));
}

namespace {

// The row of one device, script and day in `table` (a fixed name): its figures replaced when it
// exists, else inserted.
struct DailyRow {
  std::string_view table;
  std::string_view set_clause;
  db::Params set_values;
  std::string insert_sql;
  db::Params insert_values;
  RowIdentity identity;  // of the inserted row
  std::string_view check_failure, update_failure, insert_failure;
};

// Without a script name the daily row matches no row (NULL equals nothing): it is inserted, with no
// check to make.
net::awaitable<std::optional<std::string>> insert_unnamed_daily_row(const db::DbPool& pool, const StatisticKey& s,
                                                                    DailyRow row) {
  std::optional<std::string> failure;
  try {
    co_await insert_once(pool, row.table, row.insert_sql, row.insert_values, std::move(row.identity), STATISTIC_STORE);
  } catch (const OutcomeUnknown& e) {
    failure = std::string(row.insert_failure) + unknown_text(s, e);
  } catch (const std::exception& e) {
    failure = std::string(row.insert_failure) + db_text(e);
  }
  co_return failure;
}

// The daily-row writes of one row (table, device, script) that wait for the device's turn. The figures
// are replaced, not added to, so the write whose turn comes stores the newest figures among them, and
// once that is committed every write of the row that was waiting is stored as well: a burst of one
// row costs one write per turn, not one per statistic. A write that fails stands for itself alone.
class DailyWrites {
 public:
  struct Write {
    std::uint64_t seq = 0;
    std::shared_ptr<const DailyRow> row;
    bool stored = false;  // by another's write; under the mutex
  };

  std::shared_ptr<Write> join(const std::string& key, std::shared_ptr<const DailyRow> row) {
    auto w = std::make_shared<Write>();
    w->row = std::move(row);
    std::lock_guard lock(mutex_);
    w->seq = ++next_;
    pending_[key].push_back(w);
    return w;
  }
  // At `w`'s turn: nothing when another's write stored it already, else the newest write of the key.
  std::shared_ptr<const Write> newest(const std::string& key, const std::shared_ptr<Write>& w) {
    std::lock_guard lock(mutex_);
    if (w->stored) return nullptr;
    return pending_.at(key).back();
  }
  // The figures of `newest` are committed: it and every write of the key before it are stored.
  void stored(const std::string& key, std::uint64_t newest) {
    std::lock_guard lock(mutex_);
    auto& q = pending_.at(key);
    while (!q.empty() && q.front()->seq <= newest) {
      q.front()->stored = true;
      q.pop_front();
    }
    if (q.empty()) pending_.erase(key);
  }
  void leave(const std::string& key, const std::shared_ptr<Write>& w) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    auto& q = it->second;
    q.erase(std::remove(q.begin(), q.end(), w), q.end());
    if (q.empty()) pending_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Write>>> pending_;  // oldest first
  std::uint64_t next_ = 0;
};

DailyWrites& daily_writes() {
  static auto* writes = new DailyWrites;  // used by stores until the process exits
  return *writes;
}

// One write of `row`'s figures under the device's turn: the failure text, or nothing when committed;
// `refused`: the server refused it (nothing written, nothing open).
// The check is a locking read of the device's rows of the day through the device's index (named: on
// a day without rows the optimiser may take the time index, whose range holds every device's rows),
// so it locks only those rows and the gap where the day's row would go. A try cut off on the way
// holds these locks on the server until its transaction ends (the server rolls back one that is not
// committed, at the latest when the idle session ends); the try made again waits for them and then
// sees what the lost try left: its row committed (updated again: the figures are replaced, not
// added to) or nothing. A lock conflict before the COMMIT (a lock wait that timed out, a deadlock of
// two scripts of one device meeting in an empty gap) leaves nothing written and is tried again.
net::awaitable<std::optional<std::string>> write_daily_figures(
    const db::DbPool& pool, const StatisticKey& s, const std::function<std::shared_ptr<const DailyWrites::Write>()>& pick,
    const DayClock& clock, bool& refused, std::uint64_t& written) {
  std::shared_ptr<const DailyWrites::Write> current = pick();
  const StoreTable traits = store_table(current->row->table);
  const std::string day_range =
      " device_id = ? AND createTime >= ? AND createTime < ? AND DATE(createTime) = ? AND script_name = ?";
  const std::string hint =
      traits.has_device_index ? fmt::format(" FORCE INDEX ({})", device_index_of(current->row->table)) : std::string();
  const std::string check = fmt::format("SELECT id FROM {}{} WHERE{} FOR UPDATE", current->row->table, hint, day_range);

  std::string_view step;  // the failure text of the step in progress; empty while acquiring
  bool open = false;          // a COMMIT went out without an answer and no check has seen its outcome yet
  bool undecidable = false;  // an INSERT into a table without transactions was cut off
  auto attempt = [&]() -> net::awaitable<bool> {
    step = {};
    db::Lease lease = co_await pool.acquire();
    current = pick();  // the newest figures when the connection is there
    const DailyRow& row = *current->row;
    step = row.check_failure;
    const auto today = std::chrono::floor<std::chrono::days>(now_on(clock));
    const std::string day = sys_day_text(today);
    db::Params keys{s.device_id, day, sys_day_text(today + std::chrono::days(1)), day, text_or_null(s.script_name)};
    bool inserting = false;
    auto statements = [&]() -> net::awaitable<void> {
      auto found = co_await lease.query(check, keys);
      open = false;  // the check waited for the lost try's locks: what it left is in `found`
      if (!found.rows.empty()) {
        step = row.update_failure;
        std::string ids;
        db::Params params = row.set_values;
        for (const auto& r : found.rows) {
          ids += ids.empty() ? "?" : ", ?";
          params.emplace_back(r.get<std::uint64_t>(0));
        }
        params.insert(params.end(), keys.begin(), keys.end());
        std::string sql =
            fmt::format("UPDATE {} SET {} WHERE id IN ({}) AND{}", row.table, row.set_clause, ids, day_range);
        co_await lease.execute(std::move(sql), std::move(params));
      } else {
        step = row.insert_failure;
        inserting = true;
        co_await lease.execute(row.insert_sql, row.insert_values);
      }
    };
    const TryEnd end = co_await run_try(lease, statements);
    if (!end.failure) co_return true;
    if (end.failure->is_connection_lost()) {
      if (!traits.transactional && inserting && !end.failure->is_unsent()) undecidable = true;
      else if (end.committing) open = true;
    }
    throw *end.failure;
  };
  auto retryable = [&](const db::DbError& e) {
    if (e.is_unsent()) return true;
    if (undecidable) return false;
    return e.is_connection_lost() || is_lock_conflict(e);
  };
  std::optional<std::string> failure;
  try {
    (void)co_await retry_unsent<bool>(attempt, STATISTIC_STORE, RetryPacing::for_pool(pool), retryable);
    written = current->seq;
  } catch (const db::DbError& e) {
    refused = is_refusal(e) && !open && !undecidable;
    written = current->seq;
    failure = std::string(step) + (open || undecidable ? unknown_text(s, OutcomeUnknown(e)) : db_text(e));
  } catch (const std::exception& e) {
    failure = std::string(step) + db_text(e);
  }
  if (failure && step.empty()) log()->error("Failed to acquire DB connection: {}", logs::esc(*failure));
  co_return failure;
}

// The statistic's daily row, written by itself or by the write of a newer statistic of the same row
// that had its turn first (see DailyWrites).
net::awaitable<std::optional<std::string>> write_daily_row(const db::DbPool& pool, const StatisticKey& s,
                                                           DailyRow own, const DayClock& clock) {
  if (!s.script_name) co_return co_await insert_unnamed_daily_row(pool, s, std::move(own));
  const std::string row_key = fmt::format("{}\x1f{}", daily_key(own.table, s.device_id), *s.script_name);
  auto mine = daily_writes().join(row_key, std::make_shared<const DailyRow>(std::move(own)));
  struct Leave {
    const std::string& key;
    const std::shared_ptr<DailyWrites::Write>& w;
    ~Leave() { daily_writes().leave(key, w); }
  } leave{row_key, mine};
  FifoHandoff::Permit permit = co_await daily_row_locks().acquire(daily_key(mine->row->table, s.device_id));
  if (!daily_writes().newest(row_key, mine)) co_return std::nullopt;  // stored by a newer one's write
  const std::function<std::shared_ptr<const DailyWrites::Write>()> newest = [&] {
    auto w = daily_writes().newest(row_key, mine);
    return w ? w : mine;
  };
  bool refused = false;
  std::uint64_t written = 0;
  auto failure = co_await write_daily_figures(pool, s, newest, clock, refused, written);
  if (!failure) {
    daily_writes().stored(row_key, written);
    co_return failure;
  }
  // Newer figures were refused: this statistic's own stand on their own.
  if (refused && written != mine->seq) {
    const std::function<std::shared_ptr<const DailyWrites::Write>()> own = [&] { return mine; };
    failure = co_await write_daily_figures(pool, s, own, clock, refused, written);
  }
  co_return failure;
}

}  // namespace

net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, const StatisticKey& s,
                                                        std::int64_t coin, double cash, DayClock clock) {
  std::optional<std::string> failure;
  try {
    std::string sql =
        "INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, description, createTime) "
        "VALUES (?, ?, ?, ?, ?, ?, NOW())";
    db::Params params{s.device_id, text_or_null(s.script_name), coin, cash, s.serial, text_or_null(s.description)};
    RowIdentity identity{{"device_id", "script_name", "coin", "cash", "serial", "description"}, params};
    co_await insert_once(pool, "report_income_history", sql, params, std::move(identity), STATISTIC_STORE);
  } catch (const OutcomeUnknown& e) {
    failure = "Failed to insert income history: " + unknown_text(s, e);
  } catch (const std::exception& e) {
    failure = "Failed to insert income history: " + db_text(e);
  }
  if (failure) co_return failure;

  DailyRow row{"report_income",
               "coin = ?, cash = ?",
               {coin, cash},
               "INSERT INTO report_income (device_id, script_name, coin, cash, createTime) VALUES (?, ?, ?, ?, NOW())",
               {s.device_id, text_or_null(s.script_name), coin, cash},
               {{"device_id", "script_name", "coin", "cash"}, {s.device_id, text_or_null(s.script_name), coin, cash}},
               "Failed to check existing income record: ",
               "Failed to update income record: ",
               "Failed to insert income record: "};
  co_return co_await write_daily_row(pool, s, std::move(row), clock);
}

net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, const StatisticKey& s, CashEntry c) {
  std::optional<std::string> failure;
  try {
    db::Param balance = nullptr;
    if (c.balance) balance = *c.balance;
    std::string sql =
        "INSERT INTO report_cash_history (device_id, script_name, `time`, `change`, balance, origin, description, "
        "createTime) VALUES (?, ?, ?, ?, ?, ?, ?, NOW())";
    db::Params params{s.device_id, text_or_null(s.script_name), c.time, c.change, balance, c.origin,
                      text_or_null(c.description)};
    RowIdentity identity{{"device_id", "script_name", "time", "change", "balance", "origin", "description"}, params};
    co_await insert_once(pool, "report_cash_history", sql, params, std::move(identity), STATISTIC_STORE);
  } catch (const OutcomeUnknown& e) {
    failure = "Failed to insert cash history: " + unknown_text(s, e);
  } catch (const std::exception& e) {
    failure = "Failed to insert cash history: " + db_text(e);
  }
  co_return failure;
}

net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, const StatisticKey& s,
                                                           std::string content, DayClock clock) {
  DailyRow row{"report_statistics",
               "user_token = ?, serial = ?, statistic_type = ?, description = ?, content = ?",
               {text_or_null(s.user_token), s.serial, s.statistic_type, text_or_null(s.description), content},
               "INSERT INTO report_statistics (device_id, user_token, script_name, serial, statistic_type, description, "
               "content) VALUES (?, ?, ?, ?, ?, ?, ?)",
               {s.device_id, text_or_null(s.user_token), text_or_null(s.script_name), s.serial, s.statistic_type,
                text_or_null(s.description), content},
               {{"device_id", "user_token", "script_name", "serial", "statistic_type", "description"},
                {s.device_id, text_or_null(s.user_token), text_or_null(s.script_name), s.serial, s.statistic_type,
                 text_or_null(s.description)}},
               "Failed to check existing record: ",
               "Failed to update statistics: ",
               "Failed to insert statistics: "};
  co_return co_await write_daily_row(pool, s, std::move(row), clock);
}

}  // namespace brisvane::http_server_units::report
