// Whether the server could refuse a value in a column, judged from what was read of the column
// (STORE_TABLES' traits) under the service's strict sql_mode: a value it must take fits the column's
// type, charset and length and, in a JSON column, reads as JSON. Anything not known counts as a value
// it could refuse.
#pragma once

#include "http_server_units/report/store_tables.h"
#include "mysql_process/db.h"

#include <string_view>

namespace brisvane::http_server_units::report {

// True when the server could refuse `value` in `column` of `table`, or when that cannot be told (the
// column or its type not known).
bool could_refuse(const StoreTable& table, std::string_view column, const db::Param& value);

}  // namespace brisvane::http_server_units::report
