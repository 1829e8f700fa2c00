#include "mysql_process/impl/connection.h"
#include "mysql_process/mysql_process.h"
#include "mysql_process/row_mapping.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

using db::DbError;
using db::DbErrorKind;

TEST(MysqlErrorTexts, OpenFailureRecordFollowsKind) {
  struct Case {
    DbError error;
    std::string record;
  };
  const Case cases[] = {
      {DbError(DbErrorKind::Auth, 1045, "Access denied for user 'u'@'h' (using password: YES)"),
       "Authentication Error: Invalid username or password.\nAccess denied for user 'u'@'h' (using password: YES)"},
      {DbError(DbErrorKind::Database, 1049, "Unknown database 'x'"), "Database Error: Unknown database 'x'"},
      {DbError(DbErrorKind::Timeout, 2002, "Can't connect to server on 'h' (110)"),
       "Connection Timeout Error: Connection to MySQL server timed out.\nCan't connect to server on 'h' (110)"},
      {DbError(DbErrorKind::Timeout, 0, "pool timed out while waiting for an open connection"),
       "Connection Timeout Error: Connection to MySQL server timed out."},
      {DbError(DbErrorKind::Io, 2002, "Can't connect to server on 'h' (111)"),
       "IO Error: Can't connect to server on 'h' (111)"},
      {DbError(DbErrorKind::Mapping, 0, "bad\nline"), "Error: bad\\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_process::describe_open_error(c.error), c.record) << c.record;
}

TEST(MysqlErrorTexts, ErrorNumbersMapToKindsAndLostConnections) {
  struct Case {
    unsigned code;
    std::string text;
    DbErrorKind kind;
    bool lost;
  };
  const Case cases[] = {
      {1045, "Access denied for user 'u'@'h' (using password: YES)", DbErrorKind::Auth, false},
      {1044, "Access denied for user 'u'@'%' to database 'd'", DbErrorKind::Auth, false},
      {1406, "Data too long for column 'userNo' at row 1", DbErrorKind::Database, false},
      {1062, "Duplicate entry 'a' for key 'index_userNo'", DbErrorKind::Database, false},
      // Server errors that end the connection: lost, never a refusal to act on.
      {1927, "Connection was killed", DbErrorKind::Io, true},
      {1053, "Server shutdown in progress", DbErrorKind::Io, true},
      {1184, "Aborted connection 7 to db: 'd' user: 'u' host: 'h' (init_connect command failed)", DbErrorKind::Io, true},
      {4031, "The client was disconnected by the server because of inactivity.", DbErrorKind::Io, true},
      {1205, "Lock wait timeout exceeded; try restarting transaction", DbErrorKind::Database, false},
      {1213, "Deadlock found when trying to get lock; try restarting transaction", DbErrorKind::Database, false},
      {2002, "Can't connect to server on '10.1.1.1' (110)", DbErrorKind::Timeout, true},
      {2003, "Can't connect to MySQL server on '127.0.0.1' (111)", DbErrorKind::Io, true},
      {2006, "Server has gone away", DbErrorKind::Io, true},
      {2013, "Lost connection to server during query", DbErrorKind::Io, true},
      {2031, "No data supplied for parameters in prepared statement", DbErrorKind::Io, false},
      {5014, "Error writing to server: timed out", DbErrorKind::Timeout, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::impl::classify_error(c.code, c.text), c.kind) << c.code;
    EXPECT_EQ(db::impl::is_connection_lost(c.code), c.lost) << c.code;
  }
}

TEST(MysqlErrorTexts, DatabaseNamesAreIdentifiers) {
  for (const std::string& ok : std::vector<std::string>{"brisvane", "Bris_2$", "a", std::string(64, 'x')}) {
    EXPECT_TRUE(mysql_process::is_valid_identifier(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "a-b", "a`b", "db; DROP DATABASE x", "a b", "ä", std::string(65, 'x')}) {
    EXPECT_FALSE(mysql_process::is_valid_identifier(bad)) << bad;
  }
}

TEST(MysqlRows, TypedGetters) {
  db::Row row({std::nullopt, "42", "-7", "18446744073709551615", "1.5", "text", "1", "0", "x1", ""});
  EXPECT_TRUE(row.is_null(0));
  EXPECT_EQ(row.opt<std::int64_t>(0), std::nullopt);
  EXPECT_THROW(row.get<std::string>(0), DbError);
  EXPECT_EQ(row.get<std::int32_t>(1), 42);
  EXPECT_EQ(row.get<std::uint32_t>(1), 42u);
  EXPECT_EQ(row.get<std::int64_t>(2), -7);
  EXPECT_THROW(row.get<std::uint64_t>(2), DbError);
  EXPECT_EQ(row.get<std::uint64_t>(3), 18446744073709551615ull);
  EXPECT_THROW(row.get<std::int64_t>(3), DbError);
  EXPECT_DOUBLE_EQ(row.get<double>(4), 1.5);
  EXPECT_EQ(row.get<std::string>(5), "text");
  EXPECT_TRUE(row.get<bool>(6));
  EXPECT_FALSE(row.get<bool>(7));
  EXPECT_THROW(row.get<std::int32_t>(8), DbError);
  EXPECT_THROW(row.get<std::int32_t>(9), DbError);
  EXPECT_EQ(row.get<std::string>(9), "");
}

TEST(MysqlRows, TimestampsReadAsUtc) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    std::optional<sys_time<microseconds>> time;
  };
  const Case cases[] = {
      {"1970-01-01 00:00:00", sys_time<microseconds>{}},
      {"2024-02-29 23:59:59", sys_days{2024y / 2 / 29} + 23h + 59min + 59s},
      {"2024-01-02 03:04:05.25", sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 250ms},
      {"2024-01-02 03:04:05.000001", sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 1us},
      {"2024-01-02", sys_days{2024y / 1 / 2}},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-01-02 24:00:00", std::nullopt},
      {"2024-01-02 03:04", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::parse_utc_time(c.text), c.time) << c.text;
    if (c.time && (c.text.size() == 19 || c.text.size() == 26)) {  // the written form
      EXPECT_EQ(db::format_utc_time(*c.time), c.text);
    }
  }
  db::Row row({"2024-01-02 03:04:05", std::nullopt, "nonsense"});
  EXPECT_EQ(row.time(0), sys_days{2024y / 1 / 2} + 3h + 4min + 5s);
  EXPECT_EQ(row.time(1), std::nullopt);
  EXPECT_THROW((void)row.time(2), DbError);
}

struct Device {
  std::int64_t id;
  std::string name;
  std::optional<std::string> caption;
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> seen;
  double cash;
};

TEST(MysqlRows, RowsMapToAggregatesByPosition) {
  using namespace std::chrono;
  db::QueryResult result;
  result.rows.emplace_back(std::vector<std::optional<std::string>>{"7", "d1", std::nullopt, "2024-01-02 03:04:05", "1.5"});
  result.rows.emplace_back(std::vector<std::optional<std::string>>{"8", "d2", "cap", std::nullopt, "0"});
  auto devices = db::rows_as<Device>(result, "SELECT ...");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, 7);
  EXPECT_EQ(devices[0].name, "d1");
  EXPECT_EQ(devices[0].caption, std::nullopt);
  EXPECT_EQ(devices[0].seen, sys_days{2024y / 1 / 2} + 3h + 4min + 5s);
  EXPECT_DOUBLE_EQ(devices[0].cash, 1.5);
  EXPECT_EQ(devices[1].caption, "cap");
  EXPECT_EQ(devices[1].seen, std::nullopt);

  db::Row narrow({"1", "x"});
  try {
    db::row_as<Device>(narrow, "SELECT id, name FROM phone_info");
    ADD_FAILURE() << "a narrow row mapped";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbErrorKind::Mapping);
    EXPECT_NE(std::string(e.what()).find("SELECT id, name FROM phone_info"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace brisvane
