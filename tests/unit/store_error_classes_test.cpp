// Which of the server's answers end a store's round for the server's state (tried again later), which
// refuse the statement (every statement of its kind fails alike), which refuse one statistic's values
// alone, and that a lost or unsent statement is none of them. A code in the wrong class either fails a
// statistic the server would store a moment later (a deadlock taken for a refusal) or ends the round
// for every statistic beside one the server refused (a value too long taken for the server's state).
#include "http_server_units/report/store_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::http_server_units::report {
namespace {

enum class Class { LockConflict, ServerState, StatementRefusal, ValueRefusal, Unreachable };

struct Case {
  std::string name;
  db::DbError error;
  Class expected;
};

db::DbError server(unsigned code, const std::string& text) {
  return db::DbError(db::DbErrorKind::Database, code, text);
}

TEST(StoreErrorClasses, EachServerAnswerEndsTheRoundOrFailsWhatItRefused) {
  const std::vector<Case> cases = {
      {"1213 deadlock", server(1213, "Deadlock found when trying to get lock"), Class::LockConflict},
      {"1205 lock wait timeout", server(1205, "Lock wait timeout exceeded"), Class::LockConflict},
      {"1020 record changed", server(1020, "Record has changed since last read"), Class::ServerState},
      {"1317 interrupted", server(1317, "Query execution was interrupted"), Class::ServerState},
      {"1021 disk full", server(1021, "Disk full"), Class::ServerState},
      {"1030 storage engine", server(1030, "Got error 28 from storage engine"), Class::ServerState},
      {"1180 commit failed", server(1180, "Got error during COMMIT"), Class::ServerState},
      {"1290 --read-only", server(1290, "The server is running with --read-only"), Class::ServerState},
      {"1836 read-only mode", server(1836, "Running in read-only mode"), Class::ServerState},
      {"1969 max_statement_time", server(1969, "Query execution was interrupted (max_statement_time)"),
       Class::ServerState},
      {"1206 lock table full", server(1206, "The total number of locks exceeds the lock table size"),
       Class::ServerState},
      {"1053 shutdown", server(1053, "Server shutdown in progress"), Class::ServerState},
      {"1054 unknown column", server(1054, "Unknown column 'coin' in 'field list'"), Class::StatementRefusal},
      {"1146 no such table", server(1146, "Table 'b.report_income' doesn't exist"), Class::StatementRefusal},
      {"1176 no such index", server(1176, "Key 'idx_device_date' doesn't exist"), Class::StatementRefusal},
      {"1142 command denied", server(1142, "INSERT command denied to user"), Class::StatementRefusal},
      {"1064 parse error", server(1064, "You have an error in your SQL syntax"), Class::StatementRefusal},
      {"1406 data too long", server(1406, "Data too long for column 'script_name'"), Class::ValueRefusal},
      {"1366 incorrect string", server(1366, "Incorrect string value: '\\xF0\\x9F'"), Class::ValueRefusal},
      {"1264 out of range", server(1264, "Out of range value for column 'coin'"), Class::ValueRefusal},
      {"1048 cannot be null", server(1048, "Column 'device_id' cannot be null"), Class::ValueRefusal},
      {"1062 duplicate", server(1062, "Duplicate entry '7' for key 'PRIMARY'"), Class::ValueRefusal},
      {"4025 check constraint", server(4025, "CONSTRAINT `coin_positive` failed for `b`.`report_income`"),
       Class::ValueRefusal},
      {"lost on the way",
       db::DbError::lost(db::DbErrorKind::Database, 2013, "Lost connection to server during query"),
       Class::Unreachable},
      // A lost connection may carry a lock error's number; it says nothing of what the server undid.
      {"lost with a deadlock's number", db::DbError::lost(db::DbErrorKind::Database, 1213, "lost"),
       Class::Unreachable},
      {"never sent", db::DbError::unsent(db::DbErrorKind::Database, 2006, "Server has gone away"),
       Class::Unreachable},
      {"never sent with a value refusal's number", db::DbError::unsent(db::DbErrorKind::Database, 1406, "gone"),
       Class::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::DbError& e = c.error;
    EXPECT_EQ(is_lock_conflict(e), c.expected == Class::LockConflict);
    EXPECT_EQ(is_server_state_error(e), c.expected == Class::LockConflict || c.expected == Class::ServerState);
    EXPECT_EQ(is_statement_refusal(e), c.expected == Class::StatementRefusal);
    EXPECT_EQ(is_value_refusal(e), c.expected == Class::ValueRefusal);
    EXPECT_EQ(is_refusal(e), c.expected == Class::StatementRefusal || c.expected == Class::ValueRefusal);
    EXPECT_EQ(is_unreachable(e), c.expected == Class::Unreachable);
  }
}

}  // namespace
}  // namespace brisvane::http_server_units::report
