// A daily row, one per device, script and day, has its figures replaced when it exists, else is
// inserted, and ends with the newest figures the server took: the statistics of one device and table
// take turns in the process before they ask the pool for a connection, and the statistics of the row
// waiting together are written in one try, each by a statement of its own (the rules are
// daily_queue.h's; one try is daily_try.h's).
#pragma once

#include "http_server_units/report/store_deadline.h"
#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// A column a daily row's statistic writes besides device_id and script_name (a fixed name).
struct DailyColumn {
  std::string_view name;
  db::Param value;
  bool identifies = true;  // compared in the look-up of an INSERT whose COMMIT got no answer
};

struct DailyRow {
  std::string_view table;  // a fixed name
  std::string device_id;
  std::optional<std::string> script_name;
  std::vector<DailyColumn> columns;  // set when the row exists, inserted with it otherwise
  std::chrono::sys_seconds time;     // the statistic's (UTC): the createTime it inserts, and its day
  std::string identity;              // the statistic's, as store_identity_text writes it
  // The failure texts of the steps, each followed by the cause.
  std::string_view check_failure, update_failure, insert_failure;
};

// The INSERT of `row`'s figures (its createTime the statistic's time), and its parameters.
std::pair<std::string, db::Params> daily_insert(const DailyRow& row);

// Writes `row`, the figures of a statistic that arrived as `arrival` (take_arrival): the failure text,
// or nothing once its statement was taken (and committed) or, for figures older than ones committed,
// judged by the server. Without a script name the row matches no row (NULL equals nothing): it is
// inserted with no check. `deadline` (begun here if it was not) is the write's own. Logs "Failed to
// acquire DB connection: " when the pool had none for it.
net::awaitable<std::optional<std::string>> write_daily_row(const db::DbPool& pool, DailyRow row,
                                                           std::uint64_t arrival, StoreDeadline& deadline);

// A fault for tests to strike the rows' writers with: called by each writer before it takes each
// holder, outside the handling of a round's errors, where only an unexpected failure can come from.
// Empty: none.
void set_row_writer_fault(std::function<void()> fault);

}  // namespace brisvane::http_server_units::report
