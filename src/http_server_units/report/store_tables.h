// What the stores rely on of the tables they write is read from the server before they rely on it,
// and read again every half minute while stores come: whether a table's engine has transactions
// (a try cut off after its write can only be made again where it has), whether a daily table has its
// device index (named in the daily check), whether only its columns' own rules can refuse a value
// (no trigger, no CHECK but a JSON column's, no unique key besides the primary, no generated column,
// no foreign key but on the device and script), and each column's type, charset, length and
// nullability; and, with them, the database's clock. Until they could be read, the safe assumptions
// hold: no transactions, no index to name, nothing known of the columns.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// A column as the stores judge a value against it.
struct ColumnTraits {
  std::string name;
  std::string data_type;  // information_schema's DATA_TYPE, in lower case ("varchar", "longtext", "int", …)
  bool is_unsigned = false;
  bool nullable = true;
  std::string charset;         // of a text column, in lower case
  std::uint64_t chars = 0;     // the longest value: in characters (CHAR, VARCHAR)
  std::uint64_t bytes = 0;     // and in bytes of the column's charset (TEXT, BLOB)
  bool json_checked = false;   // a CHECK of its own that the value is JSON (MariaDB's JSON columns)
};

struct StoreTable {
  std::string engine;
  bool transactional = false;
  bool has_device_index = false;
  // Only the columns' own rules (type, charset, length, nullability, a JSON check) can refuse a value.
  bool plain = false;
  std::vector<ColumnTraits> columns;
  const ColumnTraits* column(std::string_view name) const;
};

// The tables the stores write, and the (device_id, createTime) index of each daily table.
inline constexpr std::array<std::string_view, 6> STORE_TABLES = {
    "report_records", "report_statistics", "report_income", "report_income_history", "report_cash_history",
    "device_action_logs"};
std::string_view device_index_of(std::string_view table);

// What was read of the store tables of one database (all safe assumptions when `known` is false).
struct StoreTables {
  bool known = false;
  std::array<StoreTable, STORE_TABLES.size()> tables;
  // The database's UTC time when they were read, and the steady clock's at that moment.
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> database_time;
  std::chrono::steady_clock::time_point read_at{};
  // The traits of `table` (one of STORE_TABLES; any other: the safe assumptions).
  const StoreTable& of(std::string_view table) const;
};

// They are read again by the first store that comes this long after the last reading.
inline constexpr std::chrono::seconds STORE_TABLES_MAX_AGE{30};

// Reads the traits of the store tables of `pool`'s database and names each table on an engine
// without transactions, each daily table without its device index, and each daily table that is not
// plain (Warn, once per change). Never throws: when they cannot be read (logged), the next store
// reads them again.
net::awaitable<void> check_store_tables(db::DbPool pool);

// The traits of the store tables of `pool`'s database. Read first when not known yet (one reading at
// a time; the stores that come meanwhile wait for it, and after a failed reading the next one is made
// a few seconds later, the safe assumptions holding until then). Once they are STORE_TABLES_MAX_AGE
// old they are read again behind the store that finds them so (on its executor), the stores going on
// with what was read before meanwhile; once a store found them changed, the next store reads them
// again first. Never throws.
net::awaitable<std::shared_ptr<const StoreTables>> store_tables(const db::DbPool& pool);

// What is known now of the store tables of `pool`'s database, without reading (never null).
std::shared_ptr<const StoreTables> known_store_tables(const db::DbPool& pool);

// A store found the tables other than read (a table, column or index missing): the next store reads
// them again before it relies on them.
void store_tables_changed(const db::DbPool& pool);

}  // namespace brisvane::http_server_units::report
