// The statistics of one daily row, on the service's own tables and on schemas an operator may have
// made (a latin1 column, a trigger, a CHECK, a 4-byte character in a utf8mb3 column): every statistic
// has a statement of its own and every refusal is its own failure; values are judged by the server,
// by the columns as they are now; and a device index dropped since the tables were read is done
// without.
#include "http_server_units/report/report_store.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "support/stores_together.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace brisvane::http_server_units::report {
namespace {

using nlohmann::json;

class StoreSchema : public ::testing::Test {
 public:
  static void SetUpTestSuite() { db_ = new test::TestDatabase(test::TestDatabase::Schema::Create); }
  static void TearDownTestSuite() { delete db_; }
  static inline test::TestDatabase* db_ = nullptr;
};

std::string one(const std::string& sql) { return StoreSchema::db_->query_strings(sql).at(0).at(0); }

db::DbPool single_connection_pool() {
  auto o = StoreSchema::db_->pool_options();
  o.max_connections = 1;
  o.min_connections = 1;
  return StoreSchema::db_->open_pool(o);
}

StatisticKey key_of(std::string device, std::string serial, std::optional<std::string> description) {
  return {std::move(device), std::nullopt, "s.air", std::move(serial), "statistic", std::move(description)};
}

// The statistics of one row, in arrival order, all meeting in one try; their failures (null: stored).
std::vector<std::optional<std::string>> burst(const db::DbPool& pool, const std::vector<StatisticKey>& keys) {
  net::io_context io;
  std::vector<net::awaitable<std::optional<std::string>>> stores;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    stores.push_back(store_statistic(pool, keys[i], json{{"n", i}}.dump(), take_arrival()));
  }
  return test::stores_together(io, pool, std::move(stores));
}

// The tables as read: only a daily table is known to have the device index that its check names; a
// table without one to name is not said to have it.
TEST_F(StoreSchema, OnlyATableWithItsDeviceIndexIsKnownToHaveOne) {
  db::DbPool pool = single_connection_pool();
  test::run_coro(check_store_tables(pool));
  const auto tables = known_store_tables(pool);
  ASSERT_TRUE(tables->known);
  for (std::string_view table : STORE_TABLES) {
    EXPECT_EQ(tables->of(table).has_device_index, !device_index_of(table).empty()) << table;
  }
}

// JSON nested deeper than the server's JSON check takes (32 levels), which the frame reader does take.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A burst of one row in which every third statistic, the newest among them, has a description or a
// content that the server refuses: each of those fails with the server's own refusal, every other one
// is stored, and the row ends with the newest valid figures.
TEST_F(StoreSchema, EveryRefusalOfARowIsItsOwnWhateverTheServerRefusesItFor) {
  struct Case {
    const char* what;
    std::vector<const char*> setup, undo;
    const char* description;   // refused; null: the refused one's content is refused
    const char* failure;       // part of its failure text
  };
  const Case cases[] = {
      {"content nested 40 deep on the service's own table", {}, {}, nullptr, "CONSTRAINT"},
      {"a latin1 column", {"ALTER TABLE report_statistics MODIFY description TEXT CHARACTER SET latin1 NULL"},
       {"ALTER TABLE report_statistics MODIFY description TEXT CHARACTER SET utf8mb4 NULL"}, "中文描述",
       "Incorrect string value"},
      {"a 4-byte character in a utf8mb3 column",
       {"ALTER TABLE report_statistics MODIFY description TEXT CHARACTER SET utf8mb3 NULL"},
       {"ALTER TABLE report_statistics MODIFY description TEXT CHARACTER SET utf8mb4 NULL"}, "\xF0\x9F\x98\x80",
       "Incorrect string value"},
      {"a trigger",
       {"CREATE TRIGGER refuse_insert BEFORE INSERT ON report_statistics FOR EACH ROW IF NEW.description = 'bad' "
        "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the trigger'; END IF",
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON report_statistics FOR EACH ROW IF NEW.description = 'bad' "
        "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the trigger'; END IF"},
       {"DROP TRIGGER refuse_insert", "DROP TRIGGER refuse_update"}, "bad", "refused by the trigger"},
      {"a CHECK constraint",
       {"ALTER TABLE report_statistics ADD CONSTRAINT no_bad CHECK (description IS NULL OR description <> 'bad')"},
       {"ALTER TABLE report_statistics DROP CONSTRAINT no_bad"}, "bad", "CONSTRAINT `no_bad` failed"},
  };
  db::DbPool pool = single_connection_pool();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* sql : c.setup) db_->exec(sql);
    test::run_coro(check_store_tables(pool));  // as the service's start does
    const std::string device = "SCHEMA-" + std::to_string(n++);
    net::io_context io;
    std::vector<net::awaitable<std::optional<std::string>>> stores;
    for (int i = 0; i < 12; ++i) {
      const bool refused = i % 3 == 2;
      const bool refused_content = refused && c.description == nullptr;
      auto key = key_of(device, std::to_string(i), refused && c.description ? c.description : (i % 4 == 0 ? "é" : "ok"));
      std::string content = refused_content ? json{{"n", i}, {"deep", json::parse(nested(40))}}.dump()
                                            : json{{"n", i}, {"deep", json::parse(nested(20))}}.dump();
      stores.push_back(store_statistic(pool, key, std::move(content), take_arrival()));
    }
    auto failures = test::stores_together(io, pool, std::move(stores));
    for (std::size_t i = 0; i < failures.size(); ++i) {
      SCOPED_TRACE(i);
      if (i % 3 == 2) {
        ASSERT_TRUE(failures[i]);
        EXPECT_NE(failures[i]->find(c.failure), std::string::npos) << *failures[i];
      } else {
        EXPECT_FALSE(failures[i]) << *failures[i];
      }
    }
    EXPECT_EQ(one("SELECT CONCAT(COUNT(*), ' ', JSON_VALUE(MAX(content), '$.n')) FROM report_statistics WHERE device_id = '" +
                  device + "'"),
              "1 10");
    for (const char* sql : c.undo) db_->exec(sql);
  }
  test::run_coro(check_store_tables(pool));
}

// Values are judged as the server judges them, by the columns as they are: a serial of accented
// letters within the characters of a latin1 VARCHAR (twice as many bytes in UTF-8) is stored, and so
// is a serial longer than its column was when the tables were read, once the column has been widened.
TEST_F(StoreSchema, AValueIsJudgedByTheColumnAsTheServerHasItNow) {
  struct Case {
    const char* what;
    const char* alter;  // after the tables were read
    std::string serial;
  };
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "é";
  const Case cases[] = {
      {"accented letters in a latin1 column", nullptr, accented},
      {"a column widened after the tables were read", "ALTER TABLE report_statistics MODIFY serial VARCHAR(100) NOT NULL",
       std::string(80, 's')},
  };
  db_->exec("ALTER TABLE report_statistics MODIFY serial VARCHAR(64) CHARACTER SET latin1 NOT NULL");
  db::DbPool pool = db_->open_pool(db_->pool_options());
  test::run_coro(check_store_tables(pool));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.alter) db_->exec(c.alter);
    const std::string device = "JUDGED-" + std::to_string(n++);
    for (const std::string& serial : {std::string("first"), c.serial}) {
      auto failure = test::run_coro(store_statistic(pool, key_of(device, serial, std::nullopt), "{}"));
      EXPECT_FALSE(failure) << *failure;
    }
    auto rows = db_->query_rows("SELECT serial FROM report_statistics WHERE device_id = '" + device + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.serial);
  }
  db_->exec("DELETE FROM report_statistics WHERE device_id LIKE 'JUDGED-%'");
  db_->exec("ALTER TABLE report_statistics MODIFY serial VARCHAR(64) CHARACTER SET utf8mb4 NOT NULL");
  test::run_coro(check_store_tables(pool));
}

// The device index that the check names is dropped after the tables were read: the check is made
// again without it, every statistic of the row is stored, and the tables are read again, which names
// the index missing.
TEST_F(StoreSchema, ADeviceIndexDroppedAfterTheReadingIsDoneWithout) {
  db::DbPool pool = single_connection_pool();
  test::run_coro(check_store_tables(pool));
  db_->exec("ALTER TABLE report_statistics DROP INDEX idx_device_create_time");
  test::LogCapture logs;
  std::vector<StatisticKey> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(key_of("NOINDEX", std::to_string(i), std::nullopt));
  for (const auto& f : burst(pool, keys)) EXPECT_FALSE(f) << *f;
  EXPECT_EQ(one("SELECT CONCAT(COUNT(*), ' ', MAX(serial)) FROM report_statistics WHERE device_id = 'NOINDEX'"), "1 3");
  auto stored = test::run_coro(store_statistic(pool, key_of("NOINDEX", "again", std::nullopt), "{}"));
  EXPECT_FALSE(stored) << *stored;
  EXPECT_EQ(one("SELECT serial FROM report_statistics WHERE device_id = 'NOINDEX'"), "again");
  EXPECT_EQ(logs.count("数据表report_statistics缺少索引idx_device_create_time"), 1u);
  db_->exec("ALTER TABLE report_statistics ADD INDEX idx_device_create_time (device_id, createTime)");
  test::run_coro(check_store_tables(pool));
}

}  // namespace
}  // namespace brisvane::http_server_units::report
