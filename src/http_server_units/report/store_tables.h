// What the stores rely on of the tables they write, read from the server: whether a table's engine
// has transactions (only there does a try run in a transaction whose COMMIT decides it; elsewhere
// each statement stands once answered), and whether a daily table has its device index (named in the
// daily check); with them, the database's clock. Until they could be read, the safe assumptions hold:
// no transactions, no index to name, the host's clock.
//
// The states of what is known of one database, and what a store that comes does in each:
//   unread            no reading has succeeded  -> waits for a reading (at most STORE_TABLES_WAIT)
//   failed recently   a reading failed < 5 s ago -> goes on with what is known
//   fresh             read < STORE_TABLES_MAX_AGE ago -> uses it
//   old               read longer ago           -> uses it; a reading runs behind it
//   changed           a store found them other than read -> waits for a reading (bounded as above)
//   clock old         the clock read > DATABASE_CLOCK_MAX_AGE ago -> as changed
// One reading of a database at a time: a store that finds one running waits for it (bounded) rather
// than starting another.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

struct StoreTable {
  std::string engine;
  bool transactional = false;
  bool has_device_index = false;
};

// The tables the stores write, and the (device_id, createTime) index of each daily table.
inline constexpr std::array<std::string_view, 6> STORE_TABLES = {
    "report_records", "report_statistics", "report_income", "report_income_history", "report_cash_history",
    "device_action_logs"};
std::string_view device_index_of(std::string_view table);

// The database's UTC time at a moment of the steady clock.
struct DatabaseClock {
  std::chrono::sys_time<std::chrono::microseconds> database_time;
  std::chrono::steady_clock::time_point read_at;
};

// What was read of the store tables of one database (all safe assumptions when `known` is false).
struct StoreTables {
  bool known = false;
  std::array<StoreTable, STORE_TABLES.size()> tables;
  std::optional<DatabaseClock> clock;
  // The traits of `table` (one of STORE_TABLES; any other: the safe assumptions).
  const StoreTable& of(std::string_view table) const;
};

// They are read again behind the first store that comes this long after the last reading.
inline constexpr std::chrono::seconds STORE_TABLES_MAX_AGE{30};
// A store waits for a reading it needs at most this long, then goes on with what is known.
inline constexpr std::chrono::seconds STORE_TABLES_WAIT{5};
// A clock read longer ago than this is read again before a store takes its time from it.
inline constexpr std::chrono::minutes DATABASE_CLOCK_MAX_AGE{3};

// Reads the traits of the store tables of `pool`'s database and names each table on an engine
// without transactions and each daily table without its device index (Warn, once per change).
// Never throws: when they cannot be read (logged), the next store reads them again.
net::awaitable<void> check_store_tables(db::DbPool pool);

// The traits of the store tables of `pool`'s database, as the states above say (never throws, never
// waits longer than STORE_TABLES_WAIT).
net::awaitable<std::shared_ptr<const StoreTables>> store_tables(const db::DbPool& pool);

// What is known now of the store tables of `pool`'s database, without reading (never null).
std::shared_ptr<const StoreTables> known_store_tables(const db::DbPool& pool);

// A store found the tables other than read (a table, column or index missing): the next store reads
// them again before it relies on them.
void store_tables_changed(const db::DbPool& pool);

}  // namespace brisvane::http_server_units::report
