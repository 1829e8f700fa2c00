// Stores whose outcome was left open on the way (a COMMIT without an answer, a try left in its
// transaction on the server, a lock conflict) and a second client of the database of the test's own:
// each row is decided by the row itself, stored once, and no store waits on another device's rows.
#include "http_server_units/report/store_deadline.h"
#include "support/log_capture.h"
#include "support/relayed_suite.h"
#include "support/wait_until.h"
#include "task_scheduler/task_scheduler.h"
#include "websocket_server/ws_intake.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace brisvane::websocket_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace report = http_server_units::report;

constexpr const char* RETRY_LINE = "未送达数据库，稍后重试: ";

class StoreOutcome : public test::RelayedSuite {};
test::TestDatabase*& db_ = test::RelayedSuite::db_;
test::TcpRelay*& relay_ = test::RelayedSuite::relay_;
using namespace test::packets;

// Short lock waits and a short idle limit, so that a try left open on the server ends in seconds.
db::PoolOptions quick_options() {
  auto o = db_->pool_options();
  o.lock_wait_timeout = 1s;
  o.idle_session_timeout = 2s;
  return o;
}

// The quick options, through the relay.
db::PoolOptions relayed_options() {
  auto o = quick_options();
  o.host = "127.0.0.1";
  o.port = relay_->port();
  return o;
}

db::DbPool relayed_pool(unsigned connections = 10) {
  auto o = relayed_options();
  o.max_connections = connections;
  o.min_connections = connections;
  return db_->open_pool(o);
}

// A pool of another test database of the suite's through the relay.
db::DbPool relayed_pool_of(test::TestDatabase& database) {
  auto o = relayed_options();
  o.database = database.name();
  return database.open_pool(o);
}

std::string one(const std::string& sql) { return db_->query_strings(sql).at(0).at(0); }

WSClientStatistics statistic(std::string device, std::string type, json content, std::string serial,
                             std::optional<std::string> script = "s.air") {
  WSClientStatistics s;
  s.device_id = std::move(device);
  s.script_name = std::move(script);
  s.serial = std::move(serial);
  s.statistic_type = std::move(type);
  s.content = std::move(content);
  return s;
}

// A client request's store, awaited: it ends when it lets its ticket go.
std::optional<std::string> store_request(db::DbPool pool, const std::string& device) {
  net::io_context io;
  auto tm = task_manager::MyTaskManager::create(std::make_shared<task_scheduler::TaskScheduler>());
  WSClientRequest r;
  r.device_id = device;
  r.script_name = "a.air";
  r.serial = "1";
  r.description = "once";
  r.content = WsRequestUndefined{json{{"x", 1}}};
  handle_client_request(r, pool, tm, io.get_executor(), TaskTicket(static_cast<void*>(nullptr), [](void*) {}));
  io.run();
  return std::nullopt;
}

// One kind of store: what it writes, and the row of another client that may take an id it lost.
struct Kind {
  const char* name;
  const char* table;  // of the statement whose COMMIT is cut
  int commit;         // that COMMIT's place among the store's COMMITs
  std::function<std::optional<std::string>(db::DbPool, const std::string& device)> store;
  int rows;              // rows of the device it leaves in `table`
  const char* other;     // columns and values of another row with the id `{}`; null: the row has no id to look up
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"income history", "report_income_history", 1,
       [](db::DbPool pool, const std::string& d) {
         return test::run_coro(handle_report_statistic(pool, statistic(d, "income", {{"coin", 5}, {"cash", 2}}, "1")));
       },
       1, "(id, device_id, script_name, coin, cash, serial, createTime) VALUES ({}, 'OTHER', 's.air', 9, 9, 'o', NOW())"},
      {"cash history", "report_cash_history", 1,
       [](db::DbPool pool, const std::string& d) {
         json c{{"time", "t"}, {"change", 0.1}, {"origin", "o"}};
         return test::run_coro(handle_report_statistic(pool, statistic(d, "cash", c, "1")));
       },
       1, "(id, device_id, script_name, `time`, `change`, origin) VALUES ({}, 'OTHER', 's.air', 't', 9, 'o')"},
      {"report batch", "report_records", 1,
       [](db::DbPool pool, const std::string& d) -> std::optional<std::string> {
         std::vector<ReportRow> batch;
         for (const char* serial : {"a", "b"}) batch.push_back({d, std::nullopt, std::nullopt, serial, "stop", std::nullopt, "{}"});
         test::run_coro(report::insert_reports(pool, std::move(batch)));
         return std::nullopt;
       },
       2, "(id, device_id, serial, report_type) VALUES ({}, 'OTHER', 'o', 'stop')"},
      {"client request", "device_action_logs", 1, [](db::DbPool pool, const std::string& d) { return store_request(pool, d); },
       1, "(id, device_id, script_name) VALUES ({}, 'OTHER', 'a.air')"},
      {"daily row without a script", "report_statistics", 1,
       [](db::DbPool pool, const std::string& d) {
         return test::run_coro(handle_report_statistic(pool, statistic(d, "statistic", {{"a", 1}}, "1", std::nullopt)));
       },
       1, "(id, device_id, serial, statistic_type) VALUES ({}, 'OTHER', 'o', 'statistic')"},
      {"daily row", "report_income", 2,
       [](db::DbPool pool, const std::string& d) {
         return test::run_coro(handle_report_statistic(pool, statistic(d, "income", {{"coin", 5}, {"cash", 2}}, "1")));
       },
       1, nullptr},
  };
  return k;
}

int rows_of(const Kind& k, const std::string& device) {
  return std::stoi(one(fmt::format("SELECT COUNT(*) FROM {} WHERE device_id = '{}'", k.table, device)));
}

// The store whose COMMIT was carried out but never answered, and the store whose COMMIT the server
// never got while its session stays open in the transaction (as after a network cut with no FIN): the
// try made again waits for the server to settle the lost one, and the rows are there once.
TEST_F(StoreOutcome, ACommitWithoutAnAnswerIsDecidedByTheRow) {
  struct Mode {
    const char* name;
    bool forward;
    bool hold;
  };
  const Mode modes[] = {{"COMMIT carried out, its answer lost", true, false},
                        {"COMMIT lost, the session left open in its transaction", false, true}};
  int n = 0;
  for (const auto& mode : modes) {
    for (const auto& k : kinds()) {
      SCOPED_TRACE(std::string(mode.name) + ": " + k.name);
      test::LogCapture logs;
      const std::string device = "OPEN-" + std::to_string(n++);
      auto pool = relayed_pool();
      relay_->cut_at({nth_commit(k.commit), mode.forward, mode.hold, "", nullptr});
      auto failure = k.store(pool, device);
      EXPECT_FALSE(failure) << *failure;
      EXPECT_EQ(rows_of(k, device), k.rows);
      EXPECT_EQ(logs.count(RETRY_LINE), 1u);
      EXPECT_EQ(logs.count("失败"), 0u);
      relay_->release_held();
    }
  }
}

// The COMMIT never reached the server, which rolled the try back; before the store looks for its row,
// another client stores a row with the id the lost try had (a server that rebuilds AUTO_INCREMENT
// from the largest id at a restart hands it out again). The look-up names the row by its values too,
// so the store's own row is stored, once.
TEST_F(StoreOutcome, AnIdTakenByAnotherRowIsNotTakenForTheLostOne) {
  int n = 0;
  for (const auto& k : kinds()) {
    if (k.other == nullptr) continue;
    SCOPED_TRACE(k.name);
    test::LogCapture logs;
    const std::string device = "TAKEN-" + std::to_string(n++);
    auto pool = relayed_pool(1);  // the try made again needs a new connection, which waits below
    auto uncommitted = db_->session();
    uncommitted->exec("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
    // The cut and the test's giving up on it, one after the other: a cut that comes after the test
    // gave up leaves the relay listening, so the store can end.
    std::mutex decided;
    bool cut = false;
    bool gave_up = false;
    std::string id;
    relay_->cut_at({nth_commit(k.commit), false, false, "", [&] {
                      std::lock_guard lock(decided);
                      if (gave_up) return;
                      id = uncommitted->query(fmt::format("SELECT MIN(id) FROM {} WHERE device_id = '{}'", k.table,
                                                          device)).at(0).at(0);
                      relay_->refuse(true);
                      cut = true;
                    }});
    std::optional<std::string> failure = "not ended";
    std::atomic<bool> ended{false};
    std::thread store([&] {
      failure = k.store(pool, device);
      ended = true;
    });
    // The store reaches its COMMIT or ends within its own bound, a statement that meets the read
    // timeout on the way included.
    (void)test::wait_until([&] {
      std::lock_guard lock(decided);
      return cut || ended;
    }, report::store_worst_case(pool.options()));
    {
      std::lock_guard lock(decided);
      gave_up = !cut;
    }
    if (gave_up) {
      relay_->refuse(false);
      store.join();
      FAIL() << "the store's COMMIT was never cut: " << failure.value_or("stored") << "\n" << logs.text();
    }
    if (id == "NULL") {
      relay_->refuse(false);
      store.join();
      FAIL() << "the lost try held no row";
    }
    // Waits for the server's rollback of the lost try, which holds the id until then.
    db_->exec(fmt::format("INSERT INTO {} ", k.table) + fmt::format(fmt::runtime(k.other), id));
    relay_->refuse(false);
    store.join();
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(rows_of(k, device), k.rows);
    EXPECT_EQ(one(fmt::format("SELECT device_id FROM {} WHERE id = {}", k.table, id)), "OTHER");
  }
}

// Two scripts of one device write their first row of the day at once, one of them from another client
// (the same check and write). The device is the last of the device index, so both checks lock only the
// empty gap at its end, both inserts wait for the other's lock, and the server ends the deadlock by
// rolling one back. The store is made again and both rows are there.
TEST_F(StoreOutcome, TwoScriptsMeetingInAnEmptyGapAreBothStored) {
  test::LogCapture logs;
  db_->exec("INSERT INTO report_income (device_id, script_name, coin, cash, createTime) "
            "VALUES ('ZZZZ-GAP', 'a.air', 1, 1, NOW() - INTERVAL 2 DAY)");
  auto other = db_->session();
  other->exec("START TRANSACTION");
  // Heavier than the store's try, so that the server picks the store's try to roll back.
  for (int i = 0; i < 20; ++i) other->exec("INSERT INTO device_action_logs (device_id, script_name) VALUES ('W', 'w')");
  const std::string range = "device_id = 'ZZZZ-GAP' AND createTime >= CURDATE() AND createTime < CURDATE() + INTERVAL 1 DAY";
  other->query("SELECT id FROM report_income FORCE INDEX (idx_device_date) WHERE " + range +
               " AND script_name = 'a.air' FOR UPDATE");
  auto pool = db_->open_pool(db_->pool_options());
  std::optional<std::string> failure = "not ended";
  std::thread store([&] {
    failure = test::run_coro(handle_report_statistic(pool, statistic("ZZZZ-GAP", "income", {{"coin", 2}, {"cash", 1}}, "1", "b.air")));
  });
  // The store's insert waits for the other's gap.
  const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db_->name() +
                              "' AND INFO LIKE 'INSERT INTO report_income (%'";
  if (!test::wait_until([&] { return one(waiting) != "0"; })) {
    other->exec("ROLLBACK");
    store.join();
    FAIL() << "the store never met the other script's gap: " << failure.value_or("stored");
  }
  other->exec("INSERT INTO report_income (device_id, script_name, coin, cash, createTime) VALUES ('ZZZZ-GAP', 'a.air', 1, 1, NOW())");
  other->exec("COMMIT");
  store.join();
  EXPECT_FALSE(failure) << *failure;
  EXPECT_TRUE(logs.contains("Deadlock")) << "the two tries did not meet";
  auto today = db_->query_strings("SELECT script_name FROM report_income WHERE " + range + " ORDER BY script_name");
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0][0] + " " + today[1][0], "a.air b.air");
}

// A device's first row of a day whose try is left open on the server (its check holds its locks until
// the server ends the idle session) holds back no other device's first row of that day: the check
// locks only that device's part of its index, where the optimiser would lock the day in the time
// index, that is every device's insert of the day.
TEST_F(StoreOutcome, AnOpenCheckOfOneDeviceHoldsNoOtherDevice) {
  db_->exec("DELETE FROM report_income WHERE createTime >= CURDATE() - INTERVAL 1 DAY");  // a day without rows yet
  std::string history;
  for (int day = 2; day < 60; ++day) {
    for (const char* device : {"NEAR-A", "NEAR-B", "NEAR-C"}) {
      history += fmt::format("{}('{}', 's.air', 1, 1, CURDATE() - INTERVAL {} DAY)", history.empty() ? "" : ", ", device, day);
    }
  }
  history = "INSERT INTO report_income (device_id, script_name, coin, cash, createTime) VALUES " + history;
  db_->exec(history);
  db_->exec("ANALYZE TABLE report_income");
  test::LogCapture logs;
  auto held = relayed_pool();
  relay_->cut_at({query_of("INSERT INTO report_income ("), false, true, "", nullptr});
  std::optional<std::string> held_failure = "not ended";
  std::thread first([&] {
    held_failure = test::run_coro(handle_report_statistic(held, statistic("NEAR-B", "income", {{"coin", 1}, {"cash", 1}}, "1")));
  });
  ASSERT_TRUE(test::wait_until([&] { return logs.count(RETRY_LINE) == 1; }));
  auto pool = db_->open_pool(quick_options());
  for (const char* device : {"NEAR-A", "NEAR-C"}) {
    auto failure = test::run_coro(handle_report_statistic(pool, statistic(device, "income", {{"coin", 1}, {"cash", 1}}, "1")));
    EXPECT_FALSE(failure) << *failure;
  }
  EXPECT_EQ(logs.count(RETRY_LINE), 1u);
  EXPECT_EQ(logs.count("锁冲突"), 0u) << "another device waited for the open check";
  first.join();
  EXPECT_FALSE(held_failure) << *held_failure;
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income WHERE createTime >= CURDATE() AND device_id LIKE 'NEAR-%'"), "3");
}

// A batch whose COMMIT is answered by a server error that ends the connection (the server killed it)
// while the COMMIT has not yet reached the server, so the look-up meets the rows' locks and times out:
// the batch is looked up again until the COMMIT is done, and never replayed row by row.
TEST_F(StoreOutcome, AnOpenBatchIsNeverReplayed) {
  test::LogCapture logs;
  auto o = relayed_options();
  o.idle_session_timeout = 60s;  // the server keeps the session whose COMMIT is on its way
  auto pool = db_->open_pool(o);
  const std::string killed = test::TcpRelay::error_packet(1927, "70100", "Connection was killed");
  test::TcpRelay::Cut cut{nth_commit(1), true, true, killed};
  cut.deliver_on_release = true;
  relay_->cut_at(std::move(cut));
  std::thread store([&] {
    std::vector<ReportRow> batch;
    for (const char* serial : {"a", "b"}) batch.push_back({"REPLAY", std::nullopt, std::nullopt, serial, "stop", std::nullopt, "{}"});
    test::run_coro(report::insert_reports(pool, std::move(batch)));
  });
  const std::string waiting =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db_->name() + "' AND (INFO LIKE 'SELECT id FROM report_records%' OR INFO LIKE 'INSERT INTO report_records%')";
  ASSERT_TRUE(test::wait_until([&] { return logs.count(RETRY_LINE) == 1 && one(waiting) != "0"; }));
  relay_->release_held();  // the COMMIT reaches the server
  store.join();
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_records WHERE device_id = 'REPLAY'"), "2");
  EXPECT_EQ(logs.count("保存报告记录失败"), 0u);
  EXPECT_EQ(logs.count("成功保存报告记录"), 2u);
}

// A table on an engine without transactions is named at start, and a store cut off there after its
// INSERT was sent is not made again: the row is stored or not, and no look-up can tell which.
TEST_F(StoreOutcome, ALostInsertIntoATableWithoutTransactionsIsNotMadeAgain) {
  test::TestDatabase plain(test::TestDatabase::Schema::Create);
  plain.exec("ALTER TABLE report_cash_history ENGINE=MyISAM");
  test::LogCapture logs;
  test::run_coro(report::check_store_tables(plain.pool()));
  EXPECT_EQ(logs.count("数据表report_cash_history的存储引擎MyISAM不支持事务"), 1u);
  EXPECT_EQ(logs.count("不支持事务"), 1u);
  auto pool = relayed_pool_of(plain);
  relay_->cut_at(execute_of("INSERT INTO report_cash_history ("), true);
  json c{{"time", "t"}, {"change", 1}, {"origin", "o"}};
  auto failure = test::run_coro(handle_report_statistic(pool, statistic("PLAIN", "cash", c, "1")));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("outcome unknown"), std::string::npos) << *failure;
  EXPECT_NE(failure->find("device_id=PLAIN, script_name=s.air, serial=1"), std::string::npos) << *failure;
  EXPECT_EQ(plain.query_strings("SELECT COUNT(*) FROM report_cash_history").at(0).at(0), "1");

  // One cut off before its INSERT went out (the statement's prepare never reached the server) is
  // made again: stored once, and no outcome left open.
  relay_->cut_at({[](std::string_view bytes) {
                    return command_is(bytes, PREPARE) && bytes.find("INSERT INTO report_cash_history") != std::string_view::npos;
                  },
                  false, false, "", nullptr});
  failure = test::run_coro(handle_report_statistic(pool, statistic("PLAIN", "cash", c, "2")));
  EXPECT_FALSE(failure) << *failure;
  EXPECT_EQ(logs.count(RETRY_LINE), 1u) << "the prepare was not cut";
  EXPECT_EQ(plain.query_strings("SELECT COUNT(*) FROM report_cash_history WHERE device_id = 'PLAIN'").at(0).at(0), "2");

  // A daily row's INSERT that the server answered there is stored, whatever becomes of the COMMIT
  // after it: the store ends stored, with no outcome left open.
  plain.exec("ALTER TABLE report_income ENGINE=MyISAM");
  test::run_coro(report::check_store_tables(pool));
  relay_->cut_at(nth_commit(2), false);  // the daily row's (the history's is the first)
  failure = test::run_coro(handle_report_statistic(pool, statistic("PLAIN", "income", {{"coin", 4}, {"cash", 1}}, "3")));
  EXPECT_FALSE(failure) << *failure;
  EXPECT_EQ(plain.query_strings("SELECT coin FROM report_income WHERE device_id = 'PLAIN'"),
            (std::vector<std::vector<std::string>>{{"4"}}));
}

// A batch on a table without transactions, where each report is a statement of its own, while the
// database is gone: the reports share the store's one deadline, so once one has failed for want of the
// server the others fail at once, each with its own line, and only the first waits.
TEST_F(StoreOutcome, ABatchWhileTheDatabaseIsGoneHasOneDeadline) {
  test::TestDatabase plain(test::TestDatabase::Schema::Create);
  plain.exec("ALTER TABLE report_records ENGINE=MyISAM");
  auto pool = relayed_pool_of(plain);
  test::run_coro(report::check_store_tables(pool));
  relay_->refuse(true);
  relay_->cut();
  ASSERT_TRUE(test::wait_until([&] { return relay_->carried() == 0; }));
  test::LogCapture logs;
  std::vector<ReportRow> batch;
  for (const char* serial : {"a", "b", "c", "d"}) {
    batch.push_back({"GONE", std::nullopt, std::nullopt, serial, "stop", std::nullopt, "{}"});
  }
  test::run_coro(report::insert_reports(pool, std::move(batch), report::RetryPacing{10ms, 50ms, 300ms, 300ms}));
  relay_->refuse(false);
  EXPECT_EQ(logs.count("保存报告记录失败: "), 4u);
  EXPECT_EQ(logs.count(RETRY_LINE), 1u) << "a report waited for the server after another had given up";
  EXPECT_EQ(plain.query_strings("SELECT COUNT(*) FROM report_records").at(0).at(0), "0");
}

// A batch of reports that the server refuses on a table without transactions, where the refused
// statement keeps the rows before the refused one: each row goes in a statement of its own there, so
// the refusal is the one row's and no row is stored twice.
TEST_F(StoreOutcome, ARefusedBatchOnATableWithoutTransactionsStoresNoRowTwice) {
  test::TestDatabase plain(test::TestDatabase::Schema::Create);
  plain.exec("ALTER TABLE report_records ENGINE=MyISAM");
  test::LogCapture logs;
  std::vector<ReportRow> batch;
  for (const std::string& serial : std::vector<std::string>{"a", "b", std::string(70, 'x'), "d"}) {
    batch.push_back({"PLAIN-R", std::nullopt, std::nullopt, serial, "stop", std::nullopt, "{}"});
  }
  test::run_coro(report::insert_reports(plain.pool(), std::move(batch)));
  auto rows = plain.query_strings("SELECT serial, COUNT(*) FROM report_records GROUP BY serial ORDER BY serial");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_EQ(r[1], "1") << r[0];
  EXPECT_EQ(logs.count("保存报告记录失败: Data too long for column 'serial'"), 1u);
  EXPECT_EQ(logs.count("成功保存报告记录"), 3u);
}

// A store on a database whose store tables were not read at start (the reading failed, or nobody made
// it) reads them first: a daily table without its device index is checked without naming it.
TEST_F(StoreOutcome, AStoreReadsTheTablesItReliesOnFirst) {
  test::TestDatabase bare(test::TestDatabase::Schema::Create);
  bare.exec("ALTER TABLE report_income DROP INDEX idx_device_date");
  test::LogCapture logs;
  for (int coin : {1, 2}) {
    auto failure = test::run_coro(
        handle_report_statistic(bare.pool(), statistic("BARE", "income", {{"coin", coin}, {"cash", 1}}, "1")));
    EXPECT_FALSE(failure) << *failure;
  }
  EXPECT_EQ(bare.query_strings("SELECT coin FROM report_income WHERE device_id = 'BARE'"),
            (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(logs.count("数据表report_income缺少索引idx_device_date"), 1u);
}

// A table read as MyISAM and made InnoDB while the service runs: a daily try there still sends no
// COMMIT (none goes out to be lost), so a statistic answered stored is in the row, and one whose
// INSERT never reached the server is not answered stored.
TEST_F(StoreOutcome, ATableMadeTransactionalAfterTheReadingNeverCountsAnUndoneStatementStored) {
  test::TestDatabase switched(test::TestDatabase::Schema::Create);
  switched.exec("ALTER TABLE report_statistics ENGINE=MyISAM");
  auto pool = relayed_pool_of(switched);
  test::run_coro(report::check_store_tables(pool));
  switched.exec("ALTER TABLE report_statistics ENGINE=InnoDB");
  auto rows = [&] { return switched.query_strings("SELECT COUNT(*), MAX(serial) FROM report_statistics").at(0); };
  relay_->cut_at(query_of("INSERT INTO report_statistics ("), false);
  auto failure = test::run_coro(handle_report_statistic(pool, statistic("SWITCHED", "statistic", {{"n", 1}}, "1")));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("outcome unknown"), std::string::npos) << *failure;
  EXPECT_EQ(rows().at(0), "0");
  relay_->cut_at(nth_commit(1), false);
  for (const char* serial : {"2", "3"}) {
    failure = test::run_coro(handle_report_statistic(pool, statistic("SWITCHED", "statistic", {{"n", 2}}, serial)));
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(rows(), (std::vector<std::string>{"1", serial}));
  }
  relay_->cut_at(test::TcpRelay::Cut{});
}

}  // namespace
}  // namespace brisvane::websocket_server
