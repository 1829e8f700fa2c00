#include "http_server_units/report/report_store.h"

#include "logs/logs.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <deque>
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

// Serialises the check-then-write of one daily row across all workers of the process: waiters queue
// per key and are woken in turn on their own executors.
class KeyedLocks {
 public:
  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

  class Guard {
   public:
    Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release(key_);
    }

   private:
    KeyedLocks* owner_;
    std::string key_;
  };

  net::awaitable<Guard> lock(std::string key) {
    auto ex = co_await net::this_coro::executor;
    std::shared_ptr<Channel> wake;
    {
      std::lock_guard lock(mutex_);
      Entry& e = entries_[key];
      if (!e.held) {
        e.held = true;
      } else {
        wake = std::make_shared<Channel>(ex, 1);
        e.waiters.push_back(wake);
      }
    }
    if (wake) co_await wake->async_receive(net::use_awaitable);
    co_return Guard(this, std::move(key));
  }

 private:
  struct Entry {
    bool held = false;
    std::deque<std::shared_ptr<Channel>> waiters;
  };

  void release(const std::string& key) {
    std::shared_ptr<Channel> next;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      if (it->second.waiters.empty()) {
        entries_.erase(it);
        return;
      }
      next = std::move(it->second.waiters.front());
      it->second.waiters.pop_front();
    }
    // The lock passes to the next waiter as it is.
    next->try_send(boost::system::error_code{});
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

KeyedLocks& daily_row_locks() {
  static KeyedLocks locks;
  return locks;
}

std::string daily_key(std::string_view table, const StatisticKey& s) {
  return fmt::format("{}\x1f{}\x1f{}", table, s.device_id, s.script_name.value_or(""));
}

constexpr const char* STATISTIC_STORE = "保存统计信息";

std::string db_text(const std::exception& e) { return e.what(); }

// The row of one device, script and day in `table` (a fixed name): its figures replaced when it
// exists, else inserted. The check and the write are one step for the whole process.
struct DailyRow {
  std::string_view table;
  std::string_view set_clause;
  db::Params set_values;
  std::string insert_sql;
  db::Params insert_values;
  std::string_view check_failure, update_failure, insert_failure;
};

std::chrono::system_clock::time_point now_on(const DayClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

constexpr unsigned UNKNOWN_THREAD = 1094;  // ER_NO_SUCH_THREAD

// A try of a daily row whose connection was lost may still run on the server (waiting for a lock, say)
// and write its row after the try made again has checked for it. While the server's side of that
// connection still runs one of the row's writes it is ended (KILL), and waited for until it runs
// none: what it did is then settled, done or undone. An id that runs no such write (it ended, or the
// server restarted and gave the id to another connection) is left alone.
net::awaitable<void> settle_lost_try(db::Lease& lease, std::uint64_t id, std::string_view table) {
  const std::string running =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND (INFO LIKE ? OR INFO LIKE ?)";
  db::Params params;  // named: GCC 12 cannot take an initializer list inside a co_await's arguments
  params.emplace_back(id);
  params.emplace_back(fmt::format("INSERT INTO {} (%", table));
  params.emplace_back(fmt::format("UPDATE {} SET %", table));
  const auto give_up_at = std::chrono::steady_clock::now() + STORE_RETRY_LIMIT;
  std::optional<net::steady_timer> pause;
  for (bool killed = false;; killed = true) {
    auto found = co_await lease.query(running, params);
    if (found.rows.empty() || found.rows[0].get<std::int64_t>(0) == 0) co_return;
    if (!killed) {
      db::Params target;
      target.emplace_back(id);
      try {
        co_await lease.execute("KILL ?", std::move(target));
      } catch (const db::DbError& e) {
        if (e.code() != UNKNOWN_THREAD) throw;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      throw db::DbError(db::DbErrorKind::Io, 0, fmt::format("the lost connection {} still writes after KILL", id));
    }
    if (!pause) pause.emplace(co_await net::this_coro::executor);
    pause->expires_after(std::chrono::milliseconds(10));
    co_await pause->async_wait(net::use_awaitable);
  }
}

// The key's lock comes first, then the connection: a statistic waiting for another one of its key
// holds none. Without a script name the look-up matches no row, so there is nothing to serialise.
// A try that never reached the server is made again whole, the day read anew; the lock stays held
// meanwhile, so the statistics of a key still write in their order.
net::awaitable<std::optional<std::string>> write_daily_row(const db::DbPool& pool, const StatisticKey& s,
                                                           DailyRow row, const DayClock& clock) {
  const std::string where = " WHERE device_id = ? AND DATE(createTime) = ? AND script_name = ?";
  std::optional<KeyedLocks::Guard> guard;
  if (s.script_name) {
    auto held = co_await daily_row_locks().lock(daily_key(row.table, s));
    guard.emplace(std::move(held));
  }
  std::string_view step;  // the failure text of the step in progress; empty while acquiring
  std::uint64_t connection = 0;  // the server's id of the try's connection
  std::vector<std::uint64_t> lost;  // those of tries whose connections were lost, not yet settled
  auto attempt = [&]() -> net::awaitable<bool> {
    step = {};
    connection = 0;
    db::Lease lease = co_await pool.acquire();
    connection = lease.connection_id();
    step = row.check_failure;
    while (!lost.empty()) {
      co_await settle_lost_try(lease, lost.back(), row.table);
      lost.pop_back();
    }
    const std::string day = statistic_day(now_on(clock));
    std::string check = fmt::format("SELECT COUNT(*) FROM {}{}", row.table, where);
    db::Params keys{s.device_id, day, text_or_null(s.script_name)};
    auto result = co_await lease.query(std::move(check), keys);
    std::int64_t count = result.rows.empty() ? 0 : result.rows[0].get<std::int64_t>(0);
    if (count > 0) {
      step = row.update_failure;
      std::string sql = fmt::format("UPDATE {} SET {}{}", row.table, row.set_clause, where);
      db::Params params = row.set_values;
      params.insert(params.end(), keys.begin(), keys.end());
      co_await lease.execute(std::move(sql), std::move(params));
    } else {
      step = row.insert_failure;
      co_await lease.execute(row.insert_sql, row.insert_values);
    }
    co_return true;
  };
  // The check and the write can be made again as they stand: the figures are replaced, not added to,
  // and once a lost try is settled the check finds a row it inserted.
  auto retryable = [&](const db::DbError& e) {
    if (e.is_connection_lost() && connection != 0) lost.push_back(connection);
    return e.is_unsent() || e.is_connection_lost();
  };
  std::optional<std::string> failure;
  try {
    (void)co_await retry_unsent<bool>(attempt, STATISTIC_STORE, RetryPacing{}, retryable);
  } catch (const std::exception& e) {
    failure = std::string(step) + db_text(e);
  }
  if (failure && step.empty()) log()->error("Failed to acquire DB connection: {}", logs::esc(*failure));
  co_return failure;
}

}  // namespace

std::string statistic_day(std::chrono::system_clock::time_point now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void log_store_retry(const char* what, const db::DbError& error) {
  log()->warn("{}未送达数据库，稍后重试: {}", what, logs::esc(error.what()));
}

void log_store_retry_end(const char* what, int retries, const db::DbError* error) {
  if (error == nullptr) {
    log()->info("{}重试{}次后成功", what, retries);
  } else {
    log()->warn("{}重试{}次后失败: {}", what, retries, logs::esc(error->what()));
  }
}

namespace {

struct InsertOnce {
  std::string look_up;
  std::optional<std::uint64_t> unconfirmed;  // the first id of a try whose COMMIT got no answer
  bool undecidable = false;                   // such a try without an id: it cannot be looked up
};

net::awaitable<bool> insert_once_try(const db::DbPool& pool, const std::string& sql, const db::Params& params,
                                     InsertOnce& state) {
  db::Lease lease = co_await pool.acquire();
  if (state.unconfirmed) {
    db::Params id;  // named: GCC 12 cannot take an initializer list inside a co_await's arguments
    id.emplace_back(*state.unconfirmed);
    auto found = co_await lease.query(state.look_up, std::move(id));
    if (!found.rows.empty()) co_return true;
    state.unconfirmed.reset();
  }
  co_await lease.begin();
  db::QueryResult inserted = co_await lease.query(sql, params);
  std::optional<db::DbError> lost;
  try {
    co_await lease.commit();
  } catch (const db::DbError& e) {
    if (!e.is_connection_lost()) throw;
    lost = e;
  }
  if (lost) {
    if (inserted.last_insert_id != 0) state.unconfirmed = inserted.last_insert_id;
    else state.undecidable = true;
    throw *lost;
  }
  co_return true;
}

}  // namespace

net::awaitable<void> insert_once(const db::DbPool& pool, std::string_view table, const std::string& sql,
                                 const db::Params& params, const char* what, RetryPacing pacing) {
  InsertOnce state{fmt::format("SELECT id FROM {} WHERE id = ? LOCK IN SHARE MODE", table), std::nullopt, false};
  auto attempt = [&] { return insert_once_try(pool, sql, params, state); };
  auto retryable = [&](const db::DbError& e) {
    return e.is_unsent() || (e.is_connection_lost() && !state.undecidable);
  };
  (void)co_await retry_unsent<bool>(attempt, what, pacing, retryable);
}

namespace {

std::string report_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO report_records (device_id, user_token, script_name, serial, report_type, description, content) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

}  // namespace

net::awaitable<void> insert_reports(db::DbPool pool, std::vector<ReportRow> rows) {
  std::optional<std::string> failure;
  bool row_by_row = false;
  try {
    db::Params params;
    params.reserve(rows.size() * 7);
    for (const auto& r : rows) {
      params.insert(params.end(), {r.device_id, text_or_null(r.user_token), text_or_null(r.script_name), r.serial,
                                   r.report_type, text_or_null(r.description), r.content});
    }
    const std::string sql = report_insert_sql(rows.size());
    co_await insert_once(pool, "report_records", sql, params, "保存报告记录");
  } catch (const db::DbError& e) {
    failure = e.what();
    row_by_row = rows.size() > 1 && e.kind() == db::DbErrorKind::Database;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    for (const auto& r : rows) {
      log()->info("成功保存报告记录: device_id={}, serial={}", logs::esc(r.device_id), logs::esc(r.serial));
    }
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

net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, const StatisticKey& s,
                                                        std::int64_t coin, double cash, DayClock clock) {
  std::optional<std::string> failure;
  try {
    std::string sql =
        "INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, description, createTime) "
        "VALUES (?, ?, ?, ?, ?, ?, NOW())";
    db::Params params{s.device_id, text_or_null(s.script_name), coin, cash, s.serial, text_or_null(s.description)};
    co_await insert_once(pool, "report_income_history", sql, params, STATISTIC_STORE);
  } catch (const std::exception& e) {
    failure = "Failed to insert income history: " + db_text(e);
  }
  if (failure) co_return failure;

  DailyRow row{"report_income", "coin = ?, cash = ?", {coin, cash},
               "INSERT INTO report_income (device_id, script_name, coin, cash, createTime) VALUES (?, ?, ?, ?, NOW())",
               {s.device_id, text_or_null(s.script_name), coin, cash},
               "Failed to check existing income record: ", "Failed to update income record: ",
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
    co_await insert_once(pool, "report_cash_history", sql, params, STATISTIC_STORE);
  } catch (const std::exception& e) {
    failure = "Failed to insert cash history: " + db_text(e);
  }
  co_return failure;
}

net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, const StatisticKey& s,
                                                           std::string content, DayClock clock) {
  DailyRow row{"report_statistics", "user_token = ?, serial = ?, statistic_type = ?, description = ?, content = ?",
               {text_or_null(s.user_token), s.serial, s.statistic_type, text_or_null(s.description), content},
               "INSERT INTO report_statistics (device_id, user_token, script_name, serial, statistic_type, description, "
               "content) VALUES (?, ?, ?, ?, ?, ?, ?)",
               {s.device_id, text_or_null(s.user_token), text_or_null(s.script_name), s.serial, s.statistic_type,
                text_or_null(s.description), content},
               "Failed to check existing record: ", "Failed to update statistics: ", "Failed to insert statistics: "};
  co_return co_await write_daily_row(pool, s, std::move(row), clock);
}

}  // namespace brisvane::http_server_units::report
