// What the stores rely on of the tables they write is read from the server before they rely on it:
// whether a table's engine has transactions (a try cut off after its write can only be made again
// where it has), whether a daily table has its device index (named in the daily check), and how long
// each text column's values may be (a value longer than its column is refused as the server would,
// without a statement). Until it could be read, the safe assumptions hold: no transactions, no index
// to name, no length known.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// The longest value a text column takes, in characters and in bytes.
struct ColumnLimit {
  std::string column;
  std::uint64_t chars = 0;
  std::uint64_t bytes = 0;
};

struct StoreTable {
  bool transactional = false;
  bool has_device_index = false;
  std::vector<ColumnLimit> limits;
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
  // The traits of `table` (one of STORE_TABLES; any other: the safe assumptions).
  const StoreTable& of(std::string_view table) const;
};

// Reads the traits of the store tables of `pool`'s database and names, once, each table on an engine
// without transactions and each daily table without its device index (Warn). Never throws: when they
// cannot be read (logged), the next store reads them again.
net::awaitable<void> check_store_tables(db::DbPool pool);

// The traits of the store tables of `pool`'s database, read first when not known yet (one reading at
// a time; the stores that come meanwhile wait for it, and after a failed reading the next one is
// made a few seconds later, the safe assumptions holding until then). Never throws.
net::awaitable<std::shared_ptr<const StoreTables>> store_tables(const db::DbPool& pool);

// The server's refusal of `value` in `column` of `table` (strict mode: a text longer than its
// column), worded as the server words it; nothing when it fits or its length is not known.
std::optional<std::string> value_refusal(const StoreTable& table, std::string_view column, const db::Param& value);

}  // namespace brisvane::http_server_units::report
