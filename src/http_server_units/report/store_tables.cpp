#include "http_server_units/report/store_tables.h"

#include "http_server_units/report/impl/store_try.h"
#include "pub_vars/handoff.h"
#include "pub_vars/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

namespace brisvane::http_server_units::report {

namespace {

using impl::store_log;
using Clock = std::chrono::steady_clock;

struct DeviceIndex {
  std::string_view table;
  std::string_view index;
};
constexpr std::array<DeviceIndex, 2> DEVICE_INDEXES = {{{"report_income", "idx_device_date"},
                                                        {"report_statistics", "idx_device_create_time"}}};

// After a reading that failed, the stores keep what they had this long before the next one.
constexpr std::chrono::seconds READ_AGAIN_AFTER{5};
// A reading whose task never ended counts as running this long (its statements have timed out by then).
constexpr std::chrono::seconds READING_COUNTS{30};
// How often a store that waits for a reading looks whether it ended.
constexpr std::chrono::milliseconds WAIT_STEP{5};

// What is known of the store tables of one database (by host, port and name).
struct Entry {
  std::shared_ptr<const StoreTables> tables = std::make_shared<const StoreTables>();
  std::optional<Clock::time_point> failed_at;
  Clock::time_point fresh_until{};
  bool changed = false;
  std::optional<Clock::time_point> reading_since;  // a reading runs
  std::uint64_t readings_ended = 0;
  std::uint64_t readings_started = 0;
  std::uint64_t kept_reading = 0;  // the number of the reading kept (a slower older one never replaces it)
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

Registry& registry() {
  static auto* r = new Registry;  // used by stores until the process exits
  return *r;
}

std::string database_key(const db::PoolOptions& o) {
  return handoff_key({o.host, std::to_string(o.port), o.database});
}

std::size_t table_index(std::string_view table) {
  for (std::size_t i = 0; i < STORE_TABLES.size(); ++i) {
    if (STORE_TABLES[i] == table) return i;
  }
  return STORE_TABLES.size();
}

// Rows of `sql` about the store tables: its `(?)` stands for the list of their names.
net::awaitable<db::QueryResult> about_tables(const db::DbPool& pool, std::string sql) {
  std::string in;
  db::Params names;
  for (auto t : STORE_TABLES) {
    in += in.empty() ? "?" : ", ?";
    names.emplace_back(std::string(t));
  }
  sql.replace(sql.find("(?)"), 3, "(" + in + ")");
  auto rows = co_await pool.query(std::move(sql), std::move(names));
  co_return rows;
}

// The database's clock, with only its statement timed (the connection is leased first).
net::awaitable<DatabaseClock> read_clock(const db::DbPool& pool) {
  db::Lease lease = co_await pool.acquire();
  const auto asked = Clock::now();
  auto now = co_await lease.query("SELECT UTC_TIMESTAMP(6)");
  const auto answered = Clock::now();
  auto time = db::parse_utc_time(now.rows.at(0).get<std::string>(0));
  if (!time) throw db::DbError(db::DbErrorKind::Mapping, 0, "the database's clock does not read as a time");
  co_return DatabaseClock{*time, asked + (answered - asked) / 2};
}

// Reads the engines and indexes of the store tables, and the database's clock. Throws DbError.
net::awaitable<StoreTables> read_tables(const db::DbPool& pool) {
  auto engines = co_await about_tables(
      pool,
      "SELECT t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS FROM information_schema.TABLES t "
      "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
      "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME IN (?)");
  auto indexes = co_await about_tables(
      pool,
      "SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (?)");
  StoreTables found;
  found.known = true;
  for (const auto& row : engines.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i == STORE_TABLES.size()) continue;
    StoreTable& t = found.tables[i];
    t.engine = row.opt<std::string>(1).value_or("NULL");
    t.transactional = row.opt<std::string>(2).value_or("") == "YES";
  }
  for (const auto& row : indexes.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i < STORE_TABLES.size() && device_index_of(STORE_TABLES[i]) == row.get<std::string>(1)) {
      found.tables[i].has_device_index = true;
    }
  }
  found.clock = co_await read_clock(pool);
  co_return found;
}

// The lines an operator needs of what was read: a table without transactions, a daily table without
// its device index; each once per change.
void log_traits(const StoreTables& read, const StoreTables& before) {
  for (std::size_t i = 0; i < STORE_TABLES.size(); ++i) {
    const StoreTable& t = read.tables[i];
    const StoreTable& was = before.tables[i];
    const bool first = !before.known;
    if (!t.transactional && (first || was.transactional || was.engine != t.engine)) {
      store_log()->warn("数据表{}的存储引擎{}不支持事务：写入时连接中断的记录无法确认是否已保存，不会重试",
                        STORE_TABLES[i], logs::esc(t.engine));
    }
    const std::string_view index = device_index_of(STORE_TABLES[i]);
    if (!index.empty() && !t.has_device_index && (first || was.has_device_index)) {
      store_log()->warn("数据表{}缺少索引{}：每日记录的检查将逐条读取该设备的全部记录", STORE_TABLES[i], index);
    }
  }
}

// Reads the tables and keeps what was read (or when the reading failed, logs it).
net::awaitable<void> read_and_keep(db::DbPool pool, std::string key) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(registry().mutex);
    number = ++registry().entries[key].readings_started;
  }
  std::optional<std::string> error;
  std::shared_ptr<const StoreTables> read;
  try {
    StoreTables tables = co_await read_tables(pool);
    read = std::make_shared<const StoreTables>(std::move(tables));
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::lock_guard lock(registry().mutex);
  Entry& entry = registry().entries[key];
  entry.reading_since.reset();
  ++entry.readings_ended;
  if (error) {
    store_log()->warn("读取报告数据表的存储引擎失败: {}", logs::esc(*error));
    entry.failed_at = Clock::now();
    co_return;
  }
  if (number < entry.kept_reading) co_return;
  log_traits(*read, *entry.tables);
  entry.tables = read;
  entry.kept_reading = number;
  entry.failed_at.reset();
  entry.changed = false;
  entry.fresh_until = read->clock->read_at + STORE_TABLES_MAX_AGE;
}

enum class Need { nothing, behind, first };

// What a store needs of a reading in the state of `entry` (the header's table).
Need need_of(const Entry& entry, Clock::time_point now) {
  if (entry.failed_at && now - *entry.failed_at < READ_AGAIN_AFTER) return Need::nothing;
  const StoreTables& t = *entry.tables;
  if (!t.known || entry.changed) return Need::first;
  if (t.clock && now - t.clock->read_at > DATABASE_CLOCK_MAX_AGE) return Need::first;
  return now >= entry.fresh_until ? Need::behind : Need::nothing;
}

}  // namespace

std::string_view device_index_of(std::string_view table) {
  for (const auto& d : DEVICE_INDEXES) {
    if (d.table == table) return d.index;
  }
  return {};
}

const StoreTable& StoreTables::of(std::string_view table) const {
  static const StoreTable safe;
  const std::size_t i = table_index(table);
  return known && i < tables.size() ? tables[i] : safe;
}

net::awaitable<void> check_store_tables(db::DbPool pool) {
  co_await read_and_keep(pool, database_key(pool.options()));
}

net::awaitable<std::shared_ptr<const StoreTables>> store_tables(const db::DbPool& pool) {
  const std::string key = database_key(pool.options());
  const auto ex = co_await net::this_coro::executor;
  const auto now = Clock::now();
  bool start = false;
  std::shared_ptr<const StoreTables> known;
  std::uint64_t ended = 0;
  Need need = Need::nothing;
  {
    std::lock_guard lock(registry().mutex);
    Entry& entry = registry().entries[key];
    need = need_of(entry, now);
    if (need == Need::nothing) co_return entry.tables;
    start = !entry.reading_since || now - *entry.reading_since >= READING_COUNTS;
    if (start) entry.reading_since = now;
    ended = entry.readings_ended;
    known = entry.tables;
  }
  // A task of its own, so that no store waits longer than it may for a server that does not answer.
  if (start) spawn(ex, "read store tables", read_and_keep(pool, key));
  if (need == Need::behind) co_return known;
  net::steady_timer timer(ex);
  const auto until = now + STORE_TABLES_WAIT;
  for (;;) {
    {
      std::lock_guard lock(registry().mutex);
      Entry& entry = registry().entries[key];
      if (entry.readings_ended != ended || Clock::now() >= until) co_return entry.tables;
    }
    timer.expires_after(WAIT_STEP);
    co_await timer.async_wait(net::use_awaitable);
  }
}

std::shared_ptr<const StoreTables> known_store_tables(const db::DbPool& pool) {
  const std::string key = database_key(pool.options());
  std::lock_guard lock(registry().mutex);
  return registry().entries[key].tables;
}

void store_tables_changed(const db::DbPool& pool) {
  const std::string key = database_key(pool.options());
  std::lock_guard lock(registry().mutex);
  registry().entries[key].changed = true;
}

}  // namespace brisvane::http_server_units::report
