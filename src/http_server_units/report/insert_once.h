// An INSERT whose rows are stored once across lost connections and restarts of the server: a try cut
// off before its COMMIT is made again, one cut off in its COMMIT is decided by looking its first row
// up, and where nothing can decide (a table without transactions) the outcome is left open, named,
// and never replayed.
#pragma once

#include "http_server_units/report/store_deadline.h"
#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// The columns (fixed names) that tell a stored row apart beside its id, and their values in the first
// row an INSERT writes. Compared with <=>, so a NULL matches a NULL.
struct RowIdentity {
  std::vector<std::string_view> columns;
  db::Params values;
};

// Runs the INSERT `sql` into `table` (keyed by an AUTO_INCREMENT `id`). On a table with transactions
// the statement runs in a transaction of its own: a try cut off before its COMMIT was sent left
// nothing behind and is made again; a try cut off in its COMMIT is looked up by the first id it
// inserted together with `identity` (a locking read, which waits while the server may still be
// finishing it) and made again only when no such row is there. A lock conflict before the COMMIT is
// tried again. On a table without transactions (or one not known to have them) the INSERT runs alone
// and is made again only when it never went out. Statements that never reached the server are tried
// again within `deadline` as retry_unsent does; a refusal by the server is not. Throws the last error,
// as OutcomeUnknown while the outcome is open.
net::awaitable<void> insert_once(const db::DbPool& pool, std::string_view table, const std::string& sql,
                                 const db::Params& params, RowIdentity identity, const char* what,
                                 StoreDeadline& deadline);

// insert_once with its outcome as a store reports it: nothing when stored, else `step` followed by
// the cause (an open outcome naming the row by `row_text`, see unknown_outcome_text). `table` and
// `step` are fixed texts.
net::awaitable<std::optional<std::string>> insert_once_reported(const db::DbPool& pool, std::string_view table,
                                                                std::string sql, db::Params params,
                                                                RowIdentity identity, const char* what,
                                                                std::string_view step, std::string row_text,
                                                                StoreDeadline& deadline);

}  // namespace brisvane::http_server_units::report
