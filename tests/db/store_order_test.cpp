// The statistics of one daily row: the row ends with the figures of the statistic that arrived last,
// whatever order their writes reach it in; a statistic whose own figures are refused fails alone and is
// never stored by another's write; a lock held past the retry window fails each statistic once, with
// no replay; a write whose COMMIT stays open names the statistic whose figures it carried.
#include "support/log_capture.h"
#include "support/relayed_suite.h"
#include "support/stores_together.h"
#include "support/wait_until.h"
#include "websocket_server/ws_intake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace brisvane::websocket_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace report = http_server_units::report;

class StoreOrder : public test::RelayedSuite {};
test::TestDatabase*& db_ = test::RelayedSuite::db_;
test::TcpRelay*& relay_ = test::RelayedSuite::relay_;
using namespace test::packets;

// For a store whose COMMIT a test cuts: room to reach that COMMIT on a machine whose every core is
// busy; once cut, the store gives up when this has passed.
constexpr report::RetryPacing CUT_PACING{10ms, 50ms, 1500ms, 1500ms};

std::string one(const std::string& sql) { return db_->query_strings(sql).at(0).at(0); }

db::DbPool single_connection_pool() {
  auto o = db_->pool_options();
  o.max_connections = 1;
  o.min_connections = 1;
  return db_->open_pool(o);
}

report::StatisticKey key_of(std::string device, std::string serial) {
  return {std::move(device), std::nullopt, "s.air", std::move(serial), "statistic", std::nullopt};
}

// The session counter of the pool's one connection.
int session_status(net::io_context& io, const db::DbPool& pool, const char* name) {
  auto r = test::run_coro(io, pool.query("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                         "WHERE VARIABLE_NAME = ?", {std::string(name)}));
  return std::stoi(r.rows.at(0).get<std::string>(0));
}

// Statistics of one row that wait together for the pool's only connection: one whose serial is longer
// than its column and the newest, whose content the server refuses. Each of the two fails with its
// own text; every statistic has a statement of its own, all in one transaction with one COMMIT, and
// the row ends with the newest valid figures.
TEST_F(StoreOrder, ARefusedStatisticFailsAloneAndTheNewestValidFiguresAreStored) {
  db::DbPool pool = single_connection_pool();
  struct Statistic {
    std::string serial;
    std::string content;
    const char* failure;  // part of its failure text; null: stored
  };
  const std::vector<Statistic> statistics = {
      {"1", R"({"n":1})", nullptr},
      {std::string(65, 'L'), R"({"n":2})", "Data too long for column 'serial' at row 1"},
      {"3", R"({"n":3})", nullptr},
      {"4", R"({"n":4})", nullptr},
      {"5", "not json", "Failed to update statistics: CONSTRAINT"},
  };
  net::io_context io;
  test::run_coro(io, report::check_store_tables(pool));  // as the service's start does
  const int commits = session_status(io, pool, "COM_COMMIT");
  const int rollbacks = session_status(io, pool, "COM_ROLLBACK");
  std::vector<net::awaitable<std::optional<std::string>>> stores;
  for (const auto& s : statistics) {
    stores.push_back(report::store_statistic(pool, key_of("REFUSED", s.serial), s.content, report::take_arrival()));
  }
  auto failures = test::stores_together(io, pool, std::move(stores));
  for (std::size_t i = 0; i < statistics.size(); ++i) {
    SCOPED_TRACE(i);
    if (statistics[i].failure == nullptr) {
      EXPECT_FALSE(failures[i]) << *failures[i];
    } else {
      ASSERT_TRUE(failures[i]);
      EXPECT_NE(failures[i]->find(statistics[i].failure), std::string::npos) << *failures[i];
    }
  }
  auto rows = db_->query_strings("SELECT serial, content FROM report_statistics WHERE device_id = 'REFUSED'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0] + " " + rows[0][1], R"(4 {"n":4})");
  EXPECT_EQ(session_status(io, pool, "COM_COMMIT") - commits, 1);
  EXPECT_EQ(session_status(io, pool, "COM_ROLLBACK") - rollbacks, 0) << "a refusal undid more than its statement";

  // Later, an older statistic than the row's figures is replaced without a write, unless its own
  // figures could be refused: those are tried (and undone), and refused alone.
  const auto older = report::take_arrival();
  (void)test::run_coro(io, report::store_statistic(pool, key_of("REFUSED", "6"), R"({"n":6})"));
  EXPECT_FALSE(test::run_coro(io, report::store_statistic(pool, key_of("REFUSED", "0"), R"({"n":0})", older)));
  auto refused = test::run_coro(io, report::store_statistic(pool, key_of("REFUSED", std::string(65, 'M')), "{}", older));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "Failed to update statistics: Data too long for column 'serial' at row 1");
  EXPECT_EQ(one("SELECT content FROM report_statistics WHERE device_id = 'REFUSED'"), R"({"n":6})");
}

// Two income statistics of one session, coin 10 then coin 25, whose history INSERTs finish in the
// opposite order (the relay holds the first one): both history rows are stored and the daily row ends
// with coin 25, the one that arrived last.
TEST_F(StoreOrder, TheDailyRowEndsWithTheStatisticThatArrivedLast) {
  auto o = db_->pool_options();
  o.host = "127.0.0.1";
  o.port = relay_->port();
  db::DbPool pool = db_->open_pool(o);
  test::run_coro(report::check_store_tables(pool));  // read before the relay holds anything
  const report::StatisticKey first_key{"ORDER", std::nullopt, "s.air", "10", "income", std::nullopt};
  const report::StatisticKey second_key{"ORDER", std::nullopt, "s.air", "25", "income", std::nullopt};
  const auto first_arrival = report::take_arrival();
  const auto second_arrival = report::take_arrival();
  relay_->hold_at(execute_of("INSERT INTO report_income_history"));
  std::optional<std::string> first = "not ended";
  std::thread earlier([&] { first = test::run_coro(report::store_income(pool, first_key, 10, 1.0, first_arrival)); });
  ASSERT_TRUE(test::wait_until([&] { return relay_->holding(); }));
  auto second = test::run_coro(report::store_income(pool, second_key, 25, 2.5, second_arrival));
  EXPECT_FALSE(second) << *second;
  relay_->release_hold();
  earlier.join();
  EXPECT_FALSE(first) << *first;
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income_history WHERE device_id = 'ORDER'"), "2");
  auto daily = db_->query_strings("SELECT coin, cash FROM report_income WHERE device_id = 'ORDER'");
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(daily[0][0] + " " + daily[0][1], "25 2.5");
}

// Another client holds the row's locks for longer than the retry window: each statistic waiting for the
// row fails once with the lock wait, and the write that stood for them is the only one tried; a batch
// of reports behind another client's lock fails each row once, without being made again row by row.
TEST_F(StoreOrder, ALockHeldPastTheRetryWindowFailsEachStoreOnceWithoutReplay) {
  auto o = db_->pool_options();
  o.lock_wait_timeout = 1s;
  db::DbPool pool = db_->open_pool(o);
  const report::RetryPacing pacing{20ms, 200ms, 1500ms, 1500ms};
  db_->exec("INSERT INTO report_statistics (device_id, script_name, serial, statistic_type) "
            "VALUES ('LOCKED', 's.air', '0', 'statistic')");
  auto other = db_->session();
  other->exec("START TRANSACTION");
  other->query("SELECT id FROM report_statistics WHERE device_id = 'LOCKED' FOR UPDATE");
  other->query("SELECT id FROM report_records WHERE device_id = 'LOCKED-R' FOR UPDATE");

  test::LogCapture logs;
  net::io_context io;
  constexpr int STATISTICS = 4;
  std::vector<std::optional<std::string>> failures;
  for (int i = 0; i < STATISTICS; ++i) {
    std::string content = json{{"n", i}}.dump();
    net::co_spawn(io, report::store_statistic(pool, key_of("LOCKED", std::to_string(i)), content, 0, pacing),
                  [&](std::exception_ptr e, std::optional<std::string> f) {
                    failures.push_back(e ? std::optional<std::string>("exception") : f);
                  });
  }
  std::vector<ReportRow> batch;
  for (const char* serial : {"a", "b", "c"}) batch.push_back({"LOCKED-R", std::nullopt, std::nullopt, serial, "stop", std::nullopt, "{}"});
  net::co_spawn(io, report::insert_reports(pool, std::move(batch), pacing), [](std::exception_ptr) {});
  io.run();
  other->exec("ROLLBACK");

  ASSERT_EQ(failures.size(), static_cast<std::size_t>(STATISTICS));
  for (const auto& f : failures) {
    ASSERT_TRUE(f);
    EXPECT_NE(f->find("Lock wait timeout"), std::string::npos) << *f;
  }
  EXPECT_EQ(logs.count("保存报告记录失败: Lock wait timeout"), 3u);
  // One write for the statistics, one for the batch: each logs its first lock conflict.
  EXPECT_EQ(logs.count("与并发写入锁冲突，稍后重试"), 2u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_records WHERE device_id = 'LOCKED-R'"), "0");
  EXPECT_EQ(one("SELECT serial FROM report_statistics WHERE device_id = 'LOCKED'"), "0");
}

// Two statistics of one row written in one try whose COMMIT never gets an answer, and the database
// out of reach until the stores give up: both fail as of unknown outcome, naming the newest statistic
// whose figures the open COMMIT carried.
TEST_F(StoreOrder, AnOpenCoalescedCommitNamesTheStatisticWhoseFiguresItCarried) {
  auto o = db_->pool_options();
  o.host = "127.0.0.1";
  o.port = relay_->port();
  o.max_connections = 1;
  o.min_connections = 1;
  db::DbPool pool = db_->open_pool(o);
  test::run_coro(report::check_store_tables(pool));
  const report::RetryPacing pacing{20ms, 100ms, 800ms, 800ms};
  net::io_context io;
  std::vector<net::awaitable<std::optional<std::string>>> stores;
  for (const char* serial : {"older", "newer"}) {
    stores.push_back(report::store_statistic(pool, key_of("OPEN", serial), "{}", 0, pacing));
  }
  auto failures = test::stores_together(io, pool, std::move(stores), [&] {
    relay_->cut_at({nth_commit(1), false, true, "", [&] { relay_->refuse(true); }});
  });
  relay_->refuse(false);
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    ASSERT_TRUE(f);
    // Given up waiting for a connection: the text names the step whose COMMIT is open.
    EXPECT_EQ(f->rfind("Failed to update statistics: (", 0), 0u) << *f;
    EXPECT_NE(f->find("outcome unknown"), std::string::npos) << *f;
    EXPECT_NE(f->find("serial=newer"), std::string::npos) << *f;
  }
}

// A newer statistic's write gives up with its COMMIT unanswered; then an older statistic of the row
// comes (a slow history INSERT, an older session's backlog). It is written only once the row's next
// check has settled the open COMMIT: where that COMMIT took effect the row keeps the newer figures and
// the older one is replaced; where it did not, the older one is written; while the database cannot be
// reached, the older one fails with the open COMMIT's outcome instead of being written.
TEST_F(StoreOrder, AnOlderStatisticIsWrittenOnlyOnceAnOpenCommitOfNewerFiguresIsSettled) {
  struct Case {
    const char* what;
    bool committed;   // the server got the open COMMIT
    bool reachable;   // when the older statistic comes
    const char* row;  // the row's content at the end
    bool older_stored;
  };
  const Case cases[] = {
      {"the COMMIT took effect", true, true, R"({"n":2})", true},
      {"the COMMIT never arrived", false, true, R"({"n":1})", true},
      {"the database out of reach", true, false, R"({"n":2})", false},
  };
  const report::RetryPacing pacing = CUT_PACING;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = db_->pool_options();
    o.host = "127.0.0.1";
    o.port = relay_->port();
    o.max_connections = 1;  // no other connection through the relay once it refuses
    o.min_connections = 1;
    db::DbPool pool = db_->open_pool(o);
    test::run_coro(report::check_store_tables(pool));
    const std::string device = "SETTLE-" + std::to_string(n++);
    const auto older = report::take_arrival();
    const auto newer = report::take_arrival();
    relay_->cut_at({nth_commit(1), c.committed, false, "", [&] { relay_->refuse(true); }});
    auto open = test::run_coro(report::store_statistic(pool, key_of(device, "newer"), R"({"n":2})", newer, pacing));
    ASSERT_TRUE(open);
    EXPECT_NE(open->find("outcome unknown"), std::string::npos) << *open;
    if (c.reachable) relay_->refuse(false);
    // Time enough where the database is back; no statement of a store starts past its deadline.
    const report::RetryPacing late_pacing = c.reachable ? report::RetryPacing{10ms, 50ms, 10s, 10s} : pacing;
    auto late = test::run_coro(report::store_statistic(pool, key_of(device, "older"), R"({"n":1})", older, late_pacing));
    relay_->refuse(false);
    if (c.older_stored) {
      EXPECT_FALSE(late) << *late;
    } else {
      ASSERT_TRUE(late);
      EXPECT_NE(late->find("outcome unknown"), std::string::npos) << *late;
      EXPECT_NE(late->find("serial=newer"), std::string::npos) << *late;
    }
    EXPECT_EQ(one("SELECT CONCAT(COUNT(*), ' ', MAX(content)) FROM report_statistics WHERE device_id = '" + device + "'"),
              std::string("1 ") + c.row);
  }
}

// Ids may hold any character, U+001F too: two devices and scripts whose texts joined by it would be
// the same ("a\x1fb" with "c", and "a" with "b\x1fc") keep rows of their own, each ending with its own
// newest figures although their statistics wait together.
TEST_F(StoreOrder, IdsHoldingAnyCharacterKeepRowsOfTheirOwn) {
  db::DbPool pool = single_connection_pool();
  const report::StatisticKey a{"a\x1f" "b", std::nullopt, "c", "a", "statistic", std::nullopt};
  const report::StatisticKey b{"a", std::nullopt, "b\x1f" "c", "b", "statistic", std::nullopt};
  net::io_context io;
  std::vector<net::awaitable<std::optional<std::string>>> stores;
  for (int i = 0; i < 6; ++i) {
    stores.push_back(report::store_statistic(pool, i % 2 == 0 ? a : b, json{{"n", i}}.dump(), report::take_arrival()));
  }
  auto failures = test::stores_together(io, pool, std::move(stores));
  ASSERT_EQ(failures.size(), 6u);
  for (const auto& f : failures) EXPECT_FALSE(f) << *f;
  auto rows = db_->query_strings("SELECT HEX(device_id), HEX(script_name), content FROM report_statistics "
                                 "WHERE device_id IN ('a', 'a\x1f" "b') ORDER BY HEX(device_id)");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0] + " " + rows[0][1] + " " + rows[0][2], R"(61 621F63 {"n":5})");
  EXPECT_EQ(rows[1][0] + " " + rows[1][1] + " " + rows[1][2], R"(611F62 63 {"n":4})");
}

// A relayed pool of one connection that gives up on the relay quickly.
db::DbPool relayed_single_pool() {
  auto o = db_->pool_options();
  o.host = "127.0.0.1";
  o.port = relay_->port();
  o.max_connections = 1;
  o.min_connections = 1;
  o.acquire_timeout = 200ms;
  o.connect_timeout = 1s;
  return db_->open_pool(o);
}

// A COMMIT of newer figures that took effect and got no answer, on a DECIMAL(12,2) cash that stores
// 1.005 as the column rounds it: the next check finds the row holding the figures as stored, so the
// COMMIT counts as committed and the older statistic that comes then is judged and undone, never
// left as the row's figures.
TEST_F(StoreOrder, AnOpenCommitOfFiguresTheColumnConvertedIsSettledByTheRowAsStored) {
  db_->exec("ALTER TABLE report_income MODIFY cash DECIMAL(12,2) NOT NULL DEFAULT 0");
  db::DbPool pool = relayed_single_pool();
  test::run_coro(report::check_store_tables(pool));
  const report::RetryPacing pacing = CUT_PACING;
  const auto older = report::take_arrival();
  const auto newer = report::take_arrival();
  auto key = [](const char* serial) {
    return report::StatisticKey{"DECIMAL", std::nullopt, "s.air", serial, "income", std::nullopt};
  };
  // The daily row's COMMIT (the history row's is the first) is carried out; its answer never comes.
  relay_->cut_at({nth_commit(2), true, false, "", [&] { relay_->refuse(true); }});
  auto open = test::run_coro(report::store_income(pool, key("newer"), 5, 1.005, newer, pacing));
  ASSERT_TRUE(open);
  EXPECT_NE(open->find("outcome unknown"), std::string::npos) << *open;
  relay_->refuse(false);
  auto late = test::run_coro(report::store_income(pool, key("older"), 1, 2.5, older, report::RetryPacing{10ms, 50ms, 10s, 10s}));
  EXPECT_FALSE(late) << *late;
  EXPECT_EQ(one("SELECT CONCAT(COUNT(*), ' ', MAX(coin)) FROM report_income WHERE device_id = 'DECIMAL'"), "1 5");
  db_->exec("ALTER TABLE report_income MODIFY cash DOUBLE NOT NULL DEFAULT 0.0");
  test::run_coro(report::check_store_tables(pool));
}

// The statistic whose store holds the row's turn runs out of time while the database is out of
// reach, and younger statistics of the row wait with time of their own: the holder fails alone, and
// the others are stored once the database is back.
TEST_F(StoreOrder, AHolderOutOfTimeFailsAloneAndTheYoungerStatisticsGoOn) {
  db::DbPool pool = relayed_single_pool();
  test::run_coro(report::check_store_tables(pool));
  relay_->refuse(true);
  relay_->cut();
  ASSERT_TRUE(test::wait_until([&] { return relay_->carried() == 0; }));
  const report::RetryPacing short_pacing{10ms, 50ms, 300ms, 300ms};
  const report::RetryPacing long_pacing{10ms, 50ms, 20s, 20s};
  net::io_context io;
  std::vector<std::optional<std::string>> failures(3);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    auto store = report::store_statistic(pool, key_of("HOLDER", std::to_string(i)), json{{"n", i}}.dump(),
                                         report::take_arrival(), i == 0 ? short_pacing : long_pacing);
    net::co_spawn(io, std::move(store), [&, i](std::exception_ptr e, std::optional<std::string> f) {
      failures[i] = e ? std::optional<std::string>("exception") : f;
      ++ended;
    });
  }
  std::thread runner([&] { io.run(); });
  const bool holder_ended = test::wait_until([&] { return ended.load() >= 1; });
  const int ended_then = ended.load();
  relay_->refuse(false);
  runner.join();
  ASSERT_TRUE(holder_ended);
  EXPECT_EQ(ended_then, 1) << "a younger statistic ended with the holder";
  EXPECT_TRUE(failures[0]);
  EXPECT_FALSE(failures[1]) << *failures[1];
  EXPECT_FALSE(failures[2]) << *failures[2];
  EXPECT_EQ(one("SELECT CONCAT(COUNT(*), ' ', MAX(content)) FROM report_statistics WHERE device_id = 'HOLDER'"),
            R"(1 {"n":2})");
}

}  // namespace
}  // namespace brisvane::websocket_server
