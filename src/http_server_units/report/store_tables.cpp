#include "http_server_units/report/store_tables.h"

#include "http_server_units/report/impl/store_try.h"
#include "pub_vars/handoff.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace brisvane::http_server_units::report {

namespace {

using impl::store_log;

struct DeviceIndex {
  std::string_view table;
  std::string_view index;
};
constexpr std::array<DeviceIndex, 2> DEVICE_INDEXES = {{{"report_income", "idx_device_date"},
                                                        {"report_statistics", "idx_device_create_time"}}};

// After a reading that failed, the stores keep the safe assumptions this long before the next one.
constexpr std::chrono::seconds READ_AGAIN_AFTER{5};

// What is known of the store tables of one database (by host, port and name).
struct Entry {
  std::shared_ptr<const StoreTables> tables = std::make_shared<const StoreTables>();
  std::optional<std::chrono::steady_clock::time_point> failed_at;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  FifoHandoff readings{1};  // one reading of a database at a time
};

Registry& registry() {
  static auto* r = new Registry;  // used by stores until the process exits
  return *r;
}

std::string database_key(const db::PoolOptions& o) { return fmt::format("{}\x1f{}\x1f{}", o.host, o.port, o.database); }

std::size_t table_index(std::string_view table) {
  for (std::size_t i = 0; i < STORE_TABLES.size(); ++i) {
    if (STORE_TABLES[i] == table) return i;
  }
  return STORE_TABLES.size();
}

// Reads the engines, indexes and text column lengths of the store tables. Throws DbError.
net::awaitable<StoreTables> read_tables(const db::DbPool& pool) {
  std::string in;
  db::Params names;
  for (auto t : STORE_TABLES) {
    in += in.empty() ? "?" : ", ?";
    names.emplace_back(std::string(t));
  }
  auto engines = co_await pool.query(
      "SELECT t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS FROM information_schema.TABLES t "
      "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
      "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME IN (" + in + ")",
      names);
  auto indexes = co_await pool.query(
      "SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" + in + ")",
      names);
  auto columns = co_await pool.query(
      "SELECT TABLE_NAME, COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" + in + ") AND CHARACTER_MAXIMUM_LENGTH IS NOT NULL",
      names);
  StoreTables found;
  found.known = true;
  for (const auto& row : engines.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i == STORE_TABLES.size()) continue;
    StoreTable& t = found.tables[i];
    t.transactional = row.opt<std::string>(2).value_or("") == "YES";
    t.has_device_index = device_index_of(STORE_TABLES[i]).empty();
    if (!t.transactional) {
      store_log()->warn("数据表{}的存储引擎{}不支持事务：写入时连接中断的记录无法确认是否已保存，不会重试",
                        STORE_TABLES[i], logs::esc(row.opt<std::string>(1).value_or("NULL")));
    }
  }
  for (const auto& row : indexes.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i != STORE_TABLES.size() && device_index_of(STORE_TABLES[i]) == row.get<std::string>(1)) {
      found.tables[i].has_device_index = true;
    }
  }
  for (const auto& row : columns.rows) {
    const std::size_t i = table_index(row.get<std::string>(0));
    if (i == STORE_TABLES.size()) continue;
    found.tables[i].limits.push_back({row.get<std::string>(1), row.get<std::uint64_t>(2), row.get<std::uint64_t>(3)});
  }
  for (const auto& d : DEVICE_INDEXES) {
    const StoreTable& t = found.tables[table_index(d.table)];
    if (!t.has_device_index) {
      store_log()->warn("数据表{}缺少索引{}：每日记录的检查将逐条读取该设备的全部记录", d.table, d.index);
    }
  }
  co_return found;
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
  if (error) {
    store_log()->warn("读取报告数据表的存储引擎失败: {}", logs::esc(*error));
    entry.failed_at = std::chrono::steady_clock::now();
    co_return entry.tables;
  }
  entry.tables = read;
  entry.failed_at.reset();
  co_return read;
}

// The tables known of `key`, or null when they are to be read now.
std::shared_ptr<const StoreTables> known_or_held_back(const std::string& key) {
  std::lock_guard lock(registry().mutex);
  Entry& entry = registry().entries[key];
  if (entry.tables->known) return entry.tables;
  if (entry.failed_at && std::chrono::steady_clock::now() - *entry.failed_at < READ_AGAIN_AFTER) return entry.tables;
  return nullptr;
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
  const std::string key = database_key(pool.options());
  FifoHandoff::Permit reading = co_await registry().readings.acquire(key);
  (void)co_await read_and_keep(pool, key);
}

net::awaitable<std::shared_ptr<const StoreTables>> store_tables(const db::DbPool& pool) {
  const std::string key = database_key(pool.options());
  if (auto tables = known_or_held_back(key)) co_return tables;
  FifoHandoff::Permit reading = co_await registry().readings.acquire(key);
  if (auto tables = known_or_held_back(key)) co_return tables;  // read by the store it waited for
  co_return co_await read_and_keep(pool, key);
}

std::optional<std::string> value_refusal(const StoreTable& table, std::string_view column, const db::Param& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return std::nullopt;
  for (const auto& limit : table.limits) {
    if (limit.column != column) continue;
    std::uint64_t chars = 0;
    for (unsigned char c : *text) chars += (c & 0xC0) != 0x80;  // code points of the UTF-8 text
    if (chars <= limit.chars && text->size() <= limit.bytes) return std::nullopt;
    return fmt::format("Data too long for column '{}' at row 1", column);
  }
  return std::nullopt;
}

}  // namespace brisvane::http_server_units::report
