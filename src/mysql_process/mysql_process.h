// Start-up of the database: creates the database, opens the process's DbPool, creates the tables
// and brings older tables up to date.
#pragma once

#include "mysql_process/db.h"
#include "pub_vars/run_params.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::mysql_process {

namespace net = boost::asio;

// Logs every failure (target brisvane::mysql_process) and yields nothing when no pool could be
// opened. A table that cannot be created ends the process: the error goes to standard error and
// the exit status is 2.
net::awaitable<std::optional<db::DbPool>> connect_to_mysql(const SRunParam& params);

// Adds a missing column or changes the type of one whose type does not contain `type`; every
// outcome is logged, nothing is thrown. `table` and `column` must be plain identifiers; `type`
// and `default_value` are SQL fragments written by this program, never outside input.
net::awaitable<void> check_and_alter_table(db::DbPool pool, std::string table, std::string column,
                                           std::string type, std::optional<std::string> default_value = {},
                                           std::optional<std::string> comment = {});

// The ALTER TABLE statement of check_and_alter_table: ADD COLUMN (always NULL) when `nullability`
// is empty, MODIFY COLUMN with that nullability ("NULL" or "NOT NULL") otherwise.
std::string alter_column_sql(const std::string& table, const std::string& column, const std::string& type,
                             const std::string& nullability, const std::optional<std::string>& default_value,
                             const std::optional<std::string>& comment);

// Identifiers this module accepts: [0-9A-Za-z_$], 1 to 64 characters.
bool is_valid_identifier(std::string_view name);

// The log text of a DbPool that could not be opened, by kind of error.
std::string describe_open_error(const db::DbError& error);

// Pool settings of the two pools; `database` empty gives the server pool.
db::PoolOptions server_pool_options(const SRunParam& params);
db::PoolOptions database_pool_options(const SRunParam& params);

struct TableDefinition {
  std::string_view name;
  std::string_view create_sql;
};
// The eleven tables in order of creation.
const std::vector<TableDefinition>& table_definitions();

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view type;
  std::optional<std::string_view> default_value;
  std::optional<std::string_view> comment;
};
// The column migrations in the order they run.
const std::vector<ColumnMigration>& column_migrations();

struct IndexMigration {
  std::string_view table;
  std::string_view name;
  std::string_view columns;  // the column list inside the parentheses
};
// The indexes added to tables that lack them, in the order they run (after the column migrations).
const std::vector<IndexMigration>& index_migrations();

// Adds the index when the table has no index of that name; logs an addition or a failure (nothing
// when the index exists) and never throws. `table` and `name` must be plain identifiers; `columns`
// is an SQL fragment written by this program, never outside input.
net::awaitable<void> ensure_index(db::DbPool pool, std::string table, std::string name, std::string columns);

// Creates the tables and runs the migrations on an open pool. Returns the error text of the first
// CREATE TABLE that failed (tables created before stay), or nullopt.
net::awaitable<std::optional<std::string>> create_schema(db::DbPool pool);

}  // namespace brisvane::mysql_process
