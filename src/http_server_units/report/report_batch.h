// The reports of one session are inserted in batches, and every row is stored once or logged with
// its own outcome: a batch the server refused (rolled back whole) is made again row by row, so each
// refusal is its own line; a batch whose outcome is open is never replayed; on a table without
// transactions, where a refused batch may leave part of its rows, each row is a statement of its own.
// Every row of a batch shares the one deadline of its store: once one fails because the server could
// not be reached, the rows left fail at once.
#pragma once

#include "http_server_units/report/store_deadline.h"
#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// One row of report_records.
struct ReportRow {
  std::string device_id;
  std::optional<std::string> user_token;
  std::optional<std::string> script_name;
  std::string serial;
  std::string report_type;
  std::optional<std::string> description;
  std::string content;
};

// Inserts the rows (in one statement where the table has transactions). Logs every row's outcome;
// never throws. `pacing`: of its retries (by default the pool's).
net::awaitable<void> insert_reports(db::DbPool pool, std::vector<ReportRow> rows,
                                    std::optional<RetryPacing> pacing = {});

}  // namespace brisvane::http_server_units::report
