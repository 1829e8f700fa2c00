#include "http_server_units/report/store_tables.h"

#include "http_server_units/report/impl/store_try.h"
#include "pub_vars/handoff.h"
#include "pub_vars/runtime.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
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

// What is known of the store tables of one database (by host, port and name).
struct Entry {
  std::shared_ptr<const StoreTables> tables = std::make_shared<const StoreTables>();
  std::optional<Clock::time_point> failed_at;
  Clock::time_point fresh_until{};  // read again by the first store after this
  bool changed = false;             // a store found them other than read: read again before use
  // A store reads them again since then (one whose coroutine ended on the way counts until its
  // reading would have timed out).
  std::optional<Clock::time_point> rereading_since;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  FifoHandoff readings{1};  // one first reading of a database at a time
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

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Rows of `sql` about the store tables: its `?` stands for the list of their names.
net::awaitable<db::QueryResult> about_tables(const db::DbPool& pool, const std::string& sql) {
  std::string in;
  db::Params names;
  for (auto t : STORE_TABLES) {
    in += in.empty() ? "?" : ", ?";
    names.emplace_back(std::string(t));
  }
  std::string text = sql;
  text.replace(text.find("(?)"), 3, "(" + in + ")");
  auto rows = co_await pool.query(std::move(text), std::move(names));
  co_return rows;
}

// What makes a table other than plain, once known: a trigger, a CHECK, a unique key, a generated
// column, a foreign key on a column besides the device and script.
void not_plain(StoreTables& found, const std::string& table) {
  const std::size_t i = table_index(table);
  if (i < STORE_TABLES.size()) found.tables[i].plain = false;
}

// Reads the engines, indexes, columns, triggers, checks and foreign keys of the store tables, and
// the database's clock. Throws DbError.
net::awaitable<StoreTables> read_tables(const db::DbPool& pool) {
  auto engines = co_await about_tables(
      pool,
      "SELECT t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS FROM information_schema.TABLES t "
      "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
      "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME IN (?)");
  auto indexes = co_await about_tables(
      pool,
      "SELECT DISTINCT TABLE_NAME, INDEX_NAME, NON_UNIQUE FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (?)");
  auto columns = co_await about_tables(
      pool,
      "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, IS_NULLABLE, CHARACTER_SET_NAME, "
      "CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH, GENERATION_EXPRESSION FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (?)");
  auto triggers = co_await about_tables(
      pool,
      "SELECT DISTINCT EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = DATABASE() "
      "AND EVENT_MANIPULATION IN ('INSERT', 'UPDATE') AND EVENT_OBJECT_TABLE IN (?)");
  auto foreign = co_await about_tables(
      pool,
      "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
      "AND REFERENCED_TABLE_NAME IS NOT NULL AND TABLE_NAME IN (?)");
  // Joined by name within the schema (MySQL names no table in CHECK_CONSTRAINTS): a name that two
  // tables share brings both clauses, which can only make a table count as not plain.
  db::QueryResult checks;
  try {
    checks = co_await about_tables(
        pool,
        "SELECT tc.TABLE_NAME, cc.CHECK_CLAUSE FROM information_schema.TABLE_CONSTRAINTS tc "
        "JOIN information_schema.CHECK_CONSTRAINTS cc ON cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA "
        "AND cc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME "
        "WHERE tc.TABLE_SCHEMA = DATABASE() AND tc.CONSTRAINT_TYPE = 'CHECK' AND tc.TABLE_NAME IN (?)");
  } catch (const db::DbError& e) {
    if (e.code() != 1109) throw;  // a server without CHECK_CONSTRAINTS enforces no CHECK
  }
  const auto asked = Clock::now();
  auto now = co_await pool.query("SELECT UTC_TIMESTAMP(6)");
  const auto answered = Clock::now();

  StoreTables found;
  found.known = true;
  for (const auto& row : engines.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i == STORE_TABLES.size()) continue;
    StoreTable& t = found.tables[i];
    t.engine = row.opt<std::string>(1).value_or("NULL");
    t.transactional = row.opt<std::string>(2).value_or("") == "YES";
    t.has_device_index = device_index_of(STORE_TABLES[i]).empty();
    t.plain = true;
  }
  for (const auto& row : indexes.rows) {
    const std::string table = row.get<std::string>(0);
    const std::string index = row.get<std::string>(1);
    const std::size_t i = table_index(table);
    if (i == STORE_TABLES.size()) continue;
    if (device_index_of(STORE_TABLES[i]) == index) found.tables[i].has_device_index = true;
    if (row.get<std::int64_t>(2) == 0 && index != "PRIMARY") not_plain(found, table);
  }
  for (const auto& row : columns.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i == STORE_TABLES.size()) continue;
    ColumnTraits c;
    c.name = row.get<std::string>(1);
    c.data_type = lower(row.get<std::string>(2));
    c.is_unsigned = lower(row.get<std::string>(3)).find("unsigned") != std::string::npos;
    c.nullable = row.get<std::string>(4) == "YES";
    c.charset = lower(row.opt<std::string>(5).value_or(""));
    c.chars = row.opt<std::uint64_t>(6).value_or(0);
    c.bytes = row.opt<std::uint64_t>(7).value_or(0);
    if (!row.opt<std::string>(8).value_or("").empty()) found.tables[i].plain = false;
    found.tables[i].columns.push_back(std::move(c));
  }
  for (const auto& row : triggers.rows) not_plain(found, row.get<std::string>(0));
  for (const auto& row : foreign.rows) {
    const std::string column = row.get<std::string>(1);
    if (column != "device_id" && column != "script_name") not_plain(found, row.get<std::string>(0));
  }
  for (const auto& row : checks.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i == STORE_TABLES.size()) continue;
    StoreTable& t = found.tables[i];
    const std::string clause = row.opt<std::string>(1).value_or("");
    auto json_column = std::find_if(t.columns.begin(), t.columns.end(), [&](const ColumnTraits& c) {
      return clause == fmt::format("json_valid(`{}`)", c.name);
    });
    if (json_column == t.columns.end()) {
      t.plain = false;
    } else {
      json_column->json_checked = true;
    }
  }
  found.database_time = db::parse_utc_time(now.rows.at(0).get<std::string>(0));
  found.read_at = asked + (answered - asked) / 2;
  co_return found;
}

// The lines an operator needs of what was read: a table without transactions, a daily table without
// its device index or one whose statistics are each written on their own; each once per change.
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
    if (index.empty()) continue;
    if (!t.has_device_index && (first || was.has_device_index)) {
      store_log()->warn("数据表{}缺少索引{}：每日记录的检查将逐条读取该设备的全部记录", STORE_TABLES[i], index);
    }
    if (!t.plain && (first || was.plain)) {
      store_log()->warn("数据表{}有触发器、CHECK约束、唯一键、生成列或外键：每条统计的数值各自写入", STORE_TABLES[i]);
    }
  }
}

// Reads the tables and keeps what was read (or when the reading failed, logged).
net::awaitable<std::shared_ptr<const StoreTables>> read_and_keep(const db::DbPool& pool, const std::string& key) {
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
  entry.rereading_since.reset();
  if (error) {
    store_log()->warn("读取报告数据表的存储引擎失败: {}", logs::esc(*error));
    entry.failed_at = Clock::now();
    co_return entry.tables;
  }
  log_traits(*read, *entry.tables);
  entry.tables = read;
  entry.failed_at.reset();
  entry.changed = false;
  entry.fresh_until = read->read_at + STORE_TABLES_MAX_AGE;
  co_return read;
}

net::awaitable<void> read_behind(db::DbPool pool, std::string key) { (void)co_await read_and_keep(pool, key); }

enum class Look { use, read_behind, read_again, read_first };

// What a store does with the tables known of `key`: use them; use them while they are read again
// behind it (they are old) or read them again first (they were found changed), as the one store
// that does so when it `may_read_again`; or wait for their first reading.
Look look(const std::string& key, std::shared_ptr<const StoreTables>& tables, bool may_read_again = true) {
  std::lock_guard lock(registry().mutex);
  Entry& entry = registry().entries[key];
  tables = entry.tables;
  const auto now = Clock::now();
  const bool held_back = entry.failed_at && now - *entry.failed_at < READ_AGAIN_AFTER;
  if (!entry.tables->known) return held_back ? Look::use : Look::read_first;
  const bool rereading = entry.rereading_since && now - *entry.rereading_since < STORE_TABLES_MAX_AGE;
  if (!may_read_again || (now < entry.fresh_until && !entry.changed) || rereading || held_back) return Look::use;
  entry.rereading_since = now;
  return entry.changed ? Look::read_again : Look::read_behind;
}

}  // namespace

std::string_view device_index_of(std::string_view table) {
  for (const auto& d : DEVICE_INDEXES) {
    if (d.table == table) return d.index;
  }
  return {};
}

const ColumnTraits* StoreTable::column(std::string_view name) const {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const StoreTable& StoreTables::of(std::string_view table) const {
  static const StoreTable safe;
  const std::size_t i = table_index(table);
  return known && i < tables.size() ? tables[i] : safe;
}

net::awaitable<void> check_store_tables(db::DbPool pool) {
  const std::string key = database_key(pool.options());
  FifoHandoff::Permit reading = co_await registry().readings.acquire(key);
  (void)co_await read_and_keep(pool, key);
}

net::awaitable<std::shared_ptr<const StoreTables>> store_tables(const db::DbPool& pool) {
  const std::string key = database_key(pool.options());
  std::shared_ptr<const StoreTables> tables;
  switch (look(key, tables)) {
    case Look::use:
      co_return tables;
    case Look::read_behind: {
      // A task of its own: the store waits neither for the reading nor for a server that does not answer.
      spawn(co_await net::this_coro::executor, "read store tables", read_behind(pool, key));
      co_return tables;
    }
    case Look::read_again:
      co_return co_await read_and_keep(pool, key);
    case Look::read_first:
      break;
  }
  FifoHandoff::Permit reading = co_await registry().readings.acquire(key);
  if (look(key, tables, false) != Look::read_first) co_return tables;  // read by the store it waited for
  co_return co_await read_and_keep(pool, key);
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
