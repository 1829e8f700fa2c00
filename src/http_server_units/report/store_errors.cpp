#include "http_server_units/report/store_errors.h"

#include <fmt/format.h>

namespace brisvane::http_server_units::report {

std::string unknown_outcome_text(std::string_view step, std::string_view identity, const OutcomeUnknown& e) {
  return fmt::format("{}({}) {}", step, identity, e.what());
}

bool is_server_state_error(const db::DbError& e) {
  if (e.is_connection_lost()) return false;
  switch (e.code()) {
    case LOCK_WAIT_TIMEOUT:
    case LOCK_DEADLOCK:
    case 1020:  // ER_CHECKREAD: the record changed since it was read
    case 1021:  // ER_DISK_FULL
    case 1030:  // ER_GET_ERRNO: an error of the storage engine
    case 1036:  // ER_OPEN_AS_READONLY: the table is read only
    case 1037:  // ER_OUTOFMEMORY
    case 1038:  // ER_OUT_OF_SORTMEMORY
    case 1041:  // ER_OUT_OF_RESOURCES
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1099:  // ER_TABLE_NOT_LOCKED_FOR_WRITE: another session holds a READ lock
    case 1114:  // ER_RECORD_FILE_FULL: the table is full
    case 1180:  // ER_ERROR_DURING_COMMIT
    case 1181:  // ER_ERROR_DURING_ROLLBACK
    case 1206:  // ER_LOCK_TABLE_FULL
    case 1290:  // ER_OPTION_PREVENTS_STATEMENT: --read-only
    case 1317:  // ER_QUERY_INTERRUPTED
    case 1615:  // ER_NEED_REPREPARE
    case 1792:  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
    case 1836:  // ER_READ_ONLY_MODE
    case 1969:  // ER_STATEMENT_TIMEOUT (max_statement_time)
    case 3024:  // ER_QUERY_TIMEOUT (MySQL's max_execution_time)
      return true;
    default:
      return false;
  }
}

bool is_statement_refusal(const db::DbError& e) {
  if (!is_refusal(e)) return false;
  switch (e.code()) {
    case 1044:  // ER_DBACCESS_DENIED_ERROR
    case 1046:  // ER_NO_DB_ERROR
    case 1049:  // ER_BAD_DB_ERROR
    case 1054:  // ER_BAD_FIELD_ERROR: a column that is not there
    case 1064:  // ER_PARSE_ERROR
    case 1109:  // ER_UNKNOWN_TABLE
    case 1142:  // ER_TABLEACCESS_DENIED_ERROR
    case 1143:  // ER_COLUMNACCESS_DENIED_ERROR
    case 1146:  // ER_NO_SUCH_TABLE
    case 1176:  // ER_KEY_DOES_NOT_EXIST: a named index that is not there
    case 1227:  // ER_SPECIFIC_ACCESS_DENIED_ERROR
    case 1356:  // ER_VIEW_INVALID
      return true;
    default:
      return false;
  }
}

}  // namespace brisvane::http_server_units::report
