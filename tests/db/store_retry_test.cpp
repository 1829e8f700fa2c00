// The report, statistic and request stores through a database that goes away for a moment (a relay
// between the pool and the server that cuts its connections and refuses new ones): what never reached
// the server is tried again, and so is what was cut off on the way when trying again cannot store it
// twice; a bare statement that may have reached the server is not; and a statistic's day is the
// database's when it arrived.
#include "http_server_units/report/store_retry.h"
#include "support/log_capture.h"
#include "support/relayed_suite.h"
#include "support/stores_together.h"
#include "support/wait_until.h"
#include "task_scheduler/task_scheduler.h"
#include "websocket_server/ws_intake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace brisvane::websocket_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace report = http_server_units::report;

constexpr const char* RETRY_LINE = "未送达数据库，稍后重试: ";

class StoreRetry : public test::RelayedSuite {};
test::TestDatabase*& db_ = test::RelayedSuite::db_;
test::TcpRelay*& relay_ = test::RelayedSuite::relay_;
using namespace test::packets;

// A pool whose connections go through the relay (over TCP, whatever the test server's host name).
db::DbPool relayed_pool(std::chrono::milliseconds ping_after_idle = 1000ms) {
  auto o = db_->pool_options();
  o.host = "127.0.0.1";
  o.port = relay_->port();
  o.ping_after_idle = ping_after_idle;
  return db_->open_pool(o);
}

std::string one(const std::string& sql) { return db_->query_strings(sql).at(0).at(0); }

WSClientStatistics statistic(std::string device, std::string type, json content, std::string serial) {
  WSClientStatistics s;
  s.device_id = std::move(device);
  s.script_name = "s.air";
  s.serial = std::move(serial);
  s.statistic_type = std::move(type);
  s.content = std::move(content);
  return s;
}

// The five kinds of store, each on rows of its own (the devices start with `prefix`); counts what
// they started and finished and what they should leave behind.
enum Kind { INCOME, CASH, FREE_FORM, REPORTS, REQUEST, KINDS };

struct Stores {
  explicit Stores(db::DbPool p, std::string pre) : pool(std::move(p)), prefix(std::move(pre)) {}
  db::DbPool pool;
  std::string prefix;
  task_manager::SharedTaskManager tm =
      task_manager::MyTaskManager::create(std::make_shared<task_scheduler::TaskScheduler>());
  std::atomic<int> next{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::array<std::atomic<int>, KINDS> rows{};
  std::mutex mutex;
  std::vector<std::string> failures;

  std::string device(int k) const { return prefix + "-" + std::to_string(k); }

  void done(std::exception_ptr e, const std::optional<std::string>& failure) {
    if (e || failure) {
      std::lock_guard lock(mutex);
      failures.push_back(failure ? *failure : "exception");
    }
    ++finished;
  }

  // Starts one store of kind `k` on `ex`, not waited for.
  void start(int k, const net::any_io_executor& ex) {
    const std::string id = std::to_string(next++);
    ++started;
    auto done = [this](std::exception_ptr e, std::optional<std::string> failure) { this->done(e, failure); };
    if (k == INCOME) {
      ++rows[k];
      net::co_spawn(ex, handle_report_statistic(pool, statistic(device(k), "income", {{"coin", 1}, {"cash", 1}}, id)),
                    done);
    } else if (k == CASH) {
      ++rows[k];
      json content{{"time", id}, {"change", 1}, {"origin", "o"}};
      net::co_spawn(ex, handle_report_statistic(pool, statistic(device(k), "cash", content, id)), done);
    } else if (k == FREE_FORM) {  // a daily row of its own
      ++rows[k];
      net::co_spawn(ex, handle_report_statistic(pool, statistic(device(k) + "-" + id, "statistic", {{"a", 1}}, id)),
                    done);
    } else if (k == REPORTS) {  // two rows in one statement
      rows[k] += 2;
      std::vector<ReportRow> batch;
      for (const char* part : {"a", "b"}) {
        batch.push_back({device(k), std::nullopt, std::nullopt, id + part, "stop", std::nullopt, "{}"});
      }
      auto store = [](db::DbPool pool, std::vector<ReportRow> rows) -> net::awaitable<std::optional<std::string>> {
        co_await report::insert_reports(std::move(pool), std::move(rows));
        co_return std::nullopt;
      };
      net::co_spawn(ex, store(pool, std::move(batch)), done);
    } else {
      ++rows[k];
      WSClientRequest r;
      r.device_id = device(k);
      r.script_name = "a.air";
      r.serial = id;
      r.description = id;
      r.content = WsRequestUndefined{json{{"x", 1}}};
      // The request's store ends when it lets its ticket go.
      TaskTicket ticket(static_cast<void*>(nullptr), [this](void*) { ++finished; });
      handle_client_request(r, pool, tm, ex, std::move(ticket));
    }
  }

  // Every row is there exactly once.
  void expect_rows_once() const {
    const std::string in = " WHERE device_id = '";
    const std::array<std::string, KINDS> counts = {
        "SELECT COUNT(*), COUNT(DISTINCT serial) FROM report_income_history" + in + device(INCOME) + "'",
        "SELECT COUNT(*), COUNT(DISTINCT `time`) FROM report_cash_history" + in + device(CASH) + "'",
        "SELECT COUNT(*), COUNT(DISTINCT device_id) FROM report_statistics WHERE device_id LIKE '" +
            device(FREE_FORM) + "-%'",
        "SELECT COUNT(*), COUNT(DISTINCT serial) FROM report_records" + in + device(REPORTS) + "'",
        "SELECT COUNT(*), COUNT(DISTINCT comments) FROM device_action_logs" + in + device(REQUEST) + "'",
    };
    for (int k = 0; k < KINDS; ++k) {
      auto row = db_->query_strings(counts[k]).at(0);
      const std::string n = std::to_string(rows[k].load());
      EXPECT_EQ(row.at(0) + " " + row.at(1), n + " " + n) << counts[k];
    }
  }
};

void expect_no_store_failure(const test::LogCapture& logs) {
  for (const char* failure : {"保存报告记录失败", "保存客户端请求行为日志失败", "Failed to acquire DB connection"}) {
    EXPECT_EQ(logs.count(failure), 0u) << failure;
  }
}

// Four workers (like the HTTP workers), each starting a store every 10 ms, round the five kinds.
class Load {
 public:
  explicit Load(Stores& stores) : stores_(stores) {
    for (int w = 0; w < 4; ++w) {
      workers_.emplace_back([this, w] {
        net::io_context io;
        net::co_spawn(io, generate(w), [](std::exception_ptr) {});
        io.run();  // until the generator has stopped and every store it started has ended
      });
    }
  }
  ~Load() { stop(); }
  // Stops starting stores and waits until every started one has ended.
  void pause() {
    paused_ = true;
    ASSERT_TRUE(test::wait_until([&] { return parked_ == 4; }));
    ASSERT_TRUE(test::wait_until([&] { return stores_.finished == stores_.started; }, 40s));
  }
  void resume() { paused_ = false; }
  void stop() {
    stopped_ = true;
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  net::awaitable<void> generate(int w) {
    net::steady_timer tick(co_await net::this_coro::executor);
    bool parked = false;
    for (int n = w; !stopped_; n += 4) {
      if (paused_ != parked) {
        parked = !parked;
        parked_ += parked ? 1 : -1;
      }
      if (!parked) stores_.start(n % KINDS, tick.get_executor());
      tick.expires_after(10ms);
      co_await tick.async_wait(net::use_awaitable);
    }
  }

  Stores& stores_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> parked_{0};
  std::vector<std::thread> workers_;
};

// The database restarts under a steady load: every idle connection of the pool dies and new ones are
// refused for a while. The stores started meanwhile wait it out, holding no connection, and every
// one of them is stored exactly once.
TEST_F(StoreRetry, AStoreThatNeverReachedTheServerIsStoredAfterARestart) {
  test::LogCapture logs;
  Stores stores(relayed_pool(), "RESTART");
  Load load(stores);
  ASSERT_TRUE(test::wait_until([&] { return stores.finished >= 40; }));
  // Between statements, so that the cut finds none in flight (the outcome of one would be unknown).
  load.pause();
  relay_->refuse(true);
  relay_->cut();
  ASSERT_TRUE(test::wait_until([&] { return relay_->carried() == 0; }));
  load.resume();
  ASSERT_TRUE(test::wait_until([&] { return logs.count(RETRY_LINE) >= 5; }));
  std::this_thread::sleep_for(1s);  // the outage itself
  const int during = stores.started - stores.finished;
  relay_->refuse(false);
  const int before = stores.started;
  EXPECT_TRUE(test::wait_until([&] { return stores.finished >= before + 40; }, 20s));
  load.pause();
  load.stop();

  EXPECT_GT(during, 20) << "stores waiting when the server came back";
  EXPECT_TRUE(stores.failures.empty()) << stores.failures.size() << " failed, first: " << stores.failures.front();
  expect_no_store_failure(logs);
  stores.expect_rows_once();
  // Bounded logging: one line at a store's first retry and one at its end.
  EXPECT_EQ(logs.count(RETRY_LINE), logs.count("次后成功"));
  EXPECT_LE(logs.count(RETRY_LINE), static_cast<std::size_t>(stores.started.load()));
}

// Connections the server closed while they waited in the pool are not lent: the pool sees the close
// (without a ping: the last use is recent) and opens new ones, so no statement meets a dead one.
TEST_F(StoreRetry, ConnectionsCutWhileIdleInThePoolCostNoRow) {
  test::LogCapture logs;
  Stores stores(relayed_pool(3600s), "IDLE");
  const auto opened = relay_->accepted();
  relay_->cut();
  ASSERT_TRUE(test::wait_until([&] { return relay_->carried() == 0; }));
  net::io_context io;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < KINDS; ++k) stores.start(k, io.get_executor());
  }
  io.run();
  EXPECT_EQ(stores.finished, stores.started);
  EXPECT_TRUE(stores.failures.empty()) << stores.failures.front();
  expect_no_store_failure(logs);
  EXPECT_EQ(logs.count(RETRY_LINE), 0u);  // nothing failed: the dead connections were never used
  stores.expect_rows_once();
  EXPECT_GT(relay_->accepted(), opened);
}

// A failure after the statement was sent is not repeated: the server may have run it.
TEST_F(StoreRetry, AFailureAfterTheStatementWasSentIsNotRepeated) {
  test::LogCapture logs;
  // The connection is lost while the server runs the statement, which waits for a lock another
  // session holds until the cut is made, and then completes.
  auto pool = relayed_pool();
  auto holder = db_->session();
  const std::string lock = "'" + db_->name() + "_lost_insert'";  // a lock name is the server's, not the database's
  holder->query("SELECT GET_LOCK(" + lock + ", 0)");
  int attempts = 0;
  auto insert = [&]() -> net::awaitable<std::uint64_t> {
    ++attempts;
    auto n = co_await pool.execute(
        "INSERT INTO device_action_logs (device_id, script_name, content, comments, invoker) "
        "SELECT 'LOST', 'a.air', NULL, 'once', IF(GET_LOCK(" + lock + ", 60), 0, 0)");
    co_return n;
  };
  const std::string in_flight = "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + db_->name() +
                                "' AND INFO LIKE 'INSERT INTO device_action_logs";
  std::thread cutter([&] {
    // Waiting for the lock, so executed (a statement being prepared shows its text too).
    test::wait_until([&] { return one(in_flight + "%GET_LOCK%' AND STATE = 'User lock'") != "0"; }, 30s);
    relay_->cut();
  });
  std::optional<db::DbError> error;
  report::StoreDeadline deadline;
  try {
    test::run_coro(report::retry_unsent<std::uint64_t>(insert, "保存客户端请求行为日志", deadline));
  } catch (const db::DbError& e) {
    error = e;
  }
  cutter.join();
  holder->query("SELECT RELEASE_LOCK(" + lock + ")");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->is_unsent()) << error->what();
  std::string retried;
  for (const auto& r : logs.records())
    if (r.text.find(RETRY_LINE) != std::string::npos) retried += r.text + "\n";
  EXPECT_EQ(attempts, 1) << retried;
  EXPECT_TRUE(test::wait_until([&] {
    return one(in_flight + "%'") == "0";
  }));
  EXPECT_LE(std::stoi(one("SELECT COUNT(*) FROM device_action_logs WHERE device_id = 'LOST'")), 1);

  // Refusals of the server: logged once each, never tried again.
  std::vector<ReportRow> refused{{std::string(70, 'x'), std::nullopt, std::nullopt, "LONG", "stop", std::nullopt, "{}"}};
  test::run_coro(report::insert_reports(pool, std::move(refused)));
  WSClientStatistics no_script = statistic("NOSCRIPT", "income", {{"coin", 1}, {"cash", 1}}, "n");
  no_script.script_name.reset();
  auto failure = test::run_coro(handle_report_statistic(pool, no_script));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("Failed to insert income history: ", 0), 0u) << *failure;
  EXPECT_EQ(logs.count("保存报告记录失败: "), 1u);
  EXPECT_EQ(logs.count(RETRY_LINE), 0u);
}

// A store whose connection is lost while its statement runs, or in its COMMIT, or whose daily-row
// INSERT got no answer, is stored once: a transaction that was not committed is made again, a COMMIT
// that got no answer is looked up, and the daily row's check finds a row the lost try inserted.
TEST_F(StoreRetry, AStoreCutOffAfterItsStatementWasSentIsStoredOnce) {
  struct Case {
    const char* what;
    std::function<bool(std::string_view)> cut;
    bool forward;  // the server gets the bytes (and acts on them) before the cut
  };
  const Case cases[] = {
      {"history COMMIT done, its answer lost", commit, true},
      {"history COMMIT never arrived", commit, false},
      {"daily-row INSERT done, its answer lost", query_of("INSERT INTO report_income ("), true},
      {"daily-row INSERT never arrived", query_of("INSERT INTO report_income ("), false},
      {"daily-row UPDATE done, its answer lost", query_of("UPDATE report_income SET"), true},
      {"daily-row COMMIT done, its answer lost", nth_commit(2), true},  // the daily row's
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    const std::string device = "ONCE-" + std::to_string(n++);
    auto pool = relayed_pool();
    if (std::string(c.what).find("UPDATE") != std::string::npos || std::string(c.what).find("daily-row COMMIT") != std::string::npos) {
      ASSERT_FALSE(test::run_coro(handle_report_statistic(pool, statistic(device, "income", {{"coin", 1}, {"cash", 1}}, "0"))));
    }
    relay_->cut_at(c.cut, c.forward);
    auto failure = test::run_coro(handle_report_statistic(pool, statistic(device, "income", {{"coin", 5}, {"cash", 2}}, "1")));
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(logs.count(RETRY_LINE), 1u);
    const std::string where = " WHERE device_id = '" + device + "'";
    EXPECT_EQ(one("SELECT COUNT(*) FROM report_income_history" + where + " AND serial = '1'"), "1");
    auto daily = db_->query_strings("SELECT coin, cash FROM report_income" + where);
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(daily[0][0] + " " + daily[0][1], "5 2");
  }
  // A report batch whose COMMIT was done and answered to no one; a request whose COMMIT never arrived.
  {
    auto pool = relayed_pool();
    relay_->cut_at(commit, true);
    std::vector<ReportRow> batch;
    for (const char* serial : {"a", "b"}) {
      batch.push_back({"ONCE-R", std::nullopt, std::nullopt, serial, "stop", std::nullopt, "{}"});
    }
    test::run_coro(report::insert_reports(pool, std::move(batch)));
    EXPECT_EQ(one("SELECT COUNT(*) FROM report_records WHERE device_id = 'ONCE-R'"), "2");
    relay_->cut_at(commit, false);
    auto deadline = report::StoreDeadline::for_pool(pool);
    test::run_coro(report::insert_once(pool, "device_action_logs",
                                       "INSERT INTO device_action_logs (device_id, script_name, content, invoker) VALUES (?, ?, ?, 0)",
                                       db::Params{std::string("ONCE-Q"), std::string("a.air"), std::string("{}")},
                                       {{"device_id"}, {std::string("ONCE-Q")}}, "测试", deadline));
    EXPECT_EQ(one("SELECT COUNT(*) FROM device_action_logs WHERE device_id = 'ONCE-Q'"), "1");
  }
  // Lost while the server still runs the statement, which it finishes: its transaction is rolled
  // back when the server sees the connection gone, and the try made again is the one row.
  auto pool = relayed_pool();
  const std::string in_flight = "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + db_->name() +
                                "' AND INFO LIKE 'INSERT INTO device_action_logs%SLEEP%' AND STATE = 'User sleep'";
  std::thread cutter([&] {
    test::wait_until([&] { return one(in_flight) != "0"; });
    relay_->cut();
  });
  auto deadline = report::StoreDeadline::for_pool(pool);
  test::run_coro(report::insert_once(pool, "device_action_logs",
                                     "INSERT INTO device_action_logs (device_id, script_name, content, comments, invoker) "
                                     "SELECT 'ONCE-S', 'a.air', NULL, 'once', SLEEP(0.3)",
                                     db::Params{}, {{"device_id"}, {std::string("ONCE-S")}}, "测试", deadline));
  cutter.join();
  EXPECT_EQ(one("SELECT COUNT(*) FROM device_action_logs WHERE device_id = 'ONCE-S'"), "1");
}

// A daily row's INSERT still waits on the server for a lock when its connection is lost: the lost try's
// transaction is never committed (its COMMIT would follow an answer it never got), and the try made
// again, which waits behind it, writes the row once when the lock goes.
TEST_F(StoreRetry, ALostTryStillWaitingOnTheServerWritesNothing) {
  auto pool = relayed_pool();
  net::io_context io;
  auto locker = test::run_coro(io, db_->pool().acquire());
  test::run_coro(io, locker.begin());
  (void)test::run_coro(io, locker.query("SELECT COUNT(*) FROM report_income FOR UPDATE"));  // every row and gap
  std::optional<std::string> failure = "not ended";
  std::thread store([&] {
    failure = test::run_coro(handle_report_statistic(pool, statistic("ORPHAN", "income", {{"coin", 3}, {"cash", 1}}, "1")));
  });
  const std::string running = "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + db_->name() + "' AND ";
  const std::string inserts = running + "INFO LIKE 'INSERT INTO report_income (%'";
  const bool waiting = test::wait_until([&] { return one(inserts) == "1"; }, 30s);
  if (waiting) relay_->cut();
  // The lost try's INSERT and the new try, whose check waits behind it (or its INSERT behind both).
  const bool both = waiting && test::wait_until([&] {
    return one(running + "(INFO LIKE 'INSERT INTO report_income (%' OR INFO LIKE 'SELECT id FROM report_income %')") == "2";
  }, 30s);
  test::run_coro(io, locker.rollback());
  locker = db::Lease();
  store.join();
  ASSERT_TRUE(waiting) << "the store's INSERT never waited on the lock: " << failure.value_or("stored");
  EXPECT_TRUE(both) << "the try made again never waited behind the lost one";
  EXPECT_FALSE(failure) << *failure;
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income WHERE device_id = 'ORPHAN'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income_history WHERE device_id = 'ORPHAN'"), "1");
}

// The retry's pacing: unsent failures are tried again until the bound, anything else at once
// propagates; a store logs its first retry and its end, nothing per try.
TEST_F(StoreRetry, UnsentFailuresAreTriedAgainWithinTheBound) {
  struct Case {
    const char* what;
    int unsent_failures;  // before the attempt succeeds (-1: never)
    bool other_failure;   // then a failure that may have reached the server
    int attempts;         // 0: several
    bool succeeds;
    const char* end_line;
  };
  const Case cases[] = {
      {"stored on the third try", 2, false, 3, true, "测试重试2次后成功"},
      {"never reaches the server", -1, false, 0, false, "次后失败: pool timed out"},
      {"sent, then failed", 0, true, 1, false, nullptr},
      {"unsent, then sent and failed", 1, true, 2, false, "测试重试1次后失败: Duplicate"},
  };
  const report::RetryPacing pacing{5ms, 20ms, 200ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    int attempts = 0;
    auto attempt = [&]() -> net::awaitable<int> {
      ++attempts;
      if (c.unsent_failures < 0 || attempts <= c.unsent_failures) {
        throw db::DbError::unsent(db::DbErrorKind::Timeout, 0, "pool timed out while waiting for an open connection");
      }
      if (c.other_failure) throw db::DbError(db::DbErrorKind::Database, 1062, "Duplicate entry");
      co_return 7;
    };
    std::optional<int> value;
    report::StoreDeadline deadline(pacing);
    try {
      value = test::run_coro(report::retry_unsent<int>(attempt, "测试", deadline));
    } catch (const db::DbError&) {
    }
    EXPECT_EQ(value.has_value(), c.succeeds);
    if (c.attempts > 0) {
      EXPECT_EQ(attempts, c.attempts);
    } else {
      EXPECT_GT(attempts, 3);
    }
    EXPECT_EQ(logs.count(RETRY_LINE), attempts > 1 ? 1u : 0u);
    EXPECT_EQ(logs.records().size(), attempts > 1 ? 2u : 0u);
    if (c.end_line) {
      EXPECT_TRUE(logs.contains(c.end_line));
    }
  }

  // A connection lost on every try, each loss a reason to wait for the server to settle it: the store
  // still ends within its one total bound.
  const report::RetryPacing lossy{5ms, 20ms, 100ms, 100ms};
  int attempts = 0;
  auto lost = [&]() -> net::awaitable<int> {
    if (++attempts > 200) co_return 7;  // far past the bound
    throw db::DbError::lost(db::DbErrorKind::Io, 2013, "Lost connection to server during query");
  };
  auto always = [](const db::DbError&) { return true; };
  report::StoreDeadline deadline(lossy);
  EXPECT_THROW(test::run_coro(report::retry_unsent<int>(lost, "测试", deadline, always)), db::DbError);
  EXPECT_LT(attempts, 200);
}

// A statistic's time and day are taken once, before its first statement, from the database's clock
// (here years apart from the service's): statistics from just before and just after the database's
// midnight that wait together for the connection keep their days, the history row and the daily row
// of each on its own, whatever the database's clock says when their statements run.
TEST_F(StoreRetry, EachStatisticKeepsTheDayItArrivedOnFromTheDatabasesClock) {
  auto options = db_->pool_options();
  options.max_connections = 1;
  options.min_connections = 1;
  db::DbPool pool = db_->open_pool(options);
  net::io_context io;
  auto set_clock = [&](const char* timestamp) {
    auto session = test::run_coro(io, pool.acquire());  // the only connection
    (void)test::run_coro(io, session.execute(std::string("SET timestamp = ") + timestamp));
  };
  set_clock("UNIX_TIMESTAMP('2030-01-01 12:00:00')");
  test::run_coro(io, report::check_store_tables(pool));
  EXPECT_EQ(report::day_text(report::database_now(pool)), "2030-01-01");
  ASSERT_FALSE(test::run_coro(io, report::store_income(pool, {"CLOCK", std::nullopt, "s.air", "0", "income", std::nullopt}, 1, 1.0)));
  EXPECT_EQ(one("SELECT DATE(createTime) FROM report_income WHERE device_id = 'CLOCK'"), "2030-01-01");
  EXPECT_EQ(one("SELECT DATE(createTime) FROM report_income_history WHERE device_id = 'CLOCK'"), "2030-01-01");

  using std::chrono::sys_days;
  const auto before = std::chrono::sys_seconds(sys_days(std::chrono::year(2030) / 1 / 1)) + std::chrono::seconds(86399);
  const auto after = before + std::chrono::seconds(1);
  struct Case {
    const char* table;
    std::function<net::awaitable<std::optional<std::string>>(report::StatisticKey, int, report::Arrival)> store;
    const char* figure;
  };
  // Named: GCC 12 cannot take a coroutine lambda inside an aggregate's initializer.
  auto income = [&](report::StatisticKey key, int n, report::Arrival arrival) -> net::awaitable<std::optional<std::string>> {
    co_return co_await report::store_income(pool, key, n, 1.0, arrival);
  };
  auto free_form = [&](report::StatisticKey key, int n, report::Arrival arrival) -> net::awaitable<std::optional<std::string>> {
    std::string content = json{{"n", n}}.dump();
    co_return co_await report::store_statistic(pool, key, std::move(content), arrival);
  };
  const Case cases[] = {
      {"report_income", income, "coin"},
      {"report_statistics", free_form, "content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    set_clock("UNIX_TIMESTAMP('2030-01-02 01:00:00')");  // past midnight when they run
    std::vector<net::awaitable<std::optional<std::string>>> stores;
    int n = 0;
    for (auto time : {before, after}) {
      ++n;
      report::StatisticKey key{"DAY", std::nullopt, "s.air", std::to_string(n), "statistic", std::nullopt};
      stores.push_back(c.store(key, n, report::Arrival(report::take_arrival(), time)));
    }
    auto failures = test::stores_together(io, pool, std::move(stores));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_FALSE(failures[0]) << *failures[0];
    EXPECT_FALSE(failures[1]) << *failures[1];
    auto rows = db_->query_strings("SELECT DATE(createTime), " + std::string(c.figure) + " FROM " + c.table +
                                   " WHERE device_id = 'DAY' ORDER BY createTime");
    ASSERT_EQ(rows.size(), 2u) << "one daily row for the two days";
    EXPECT_EQ(rows[0][0] + " " + rows[1][0], "2030-01-01 2030-01-02");
    EXPECT_NE(rows[0][1].find('1'), std::string::npos) << rows[0][1];
    EXPECT_NE(rows[1][1].find('2'), std::string::npos) << rows[1][1];
  }
  EXPECT_EQ(db_->query_strings("SELECT serial, DATE(createTime) FROM report_income_history WHERE device_id = 'DAY' "
                               "ORDER BY serial"),
            (std::vector<std::vector<std::string>>{{"1", "2030-01-01"}, {"2", "2030-01-02"}}));
  set_clock("DEFAULT");
  test::run_coro(io, report::check_store_tables(pool));  // the suite's other tests take today's clock
}

// Statistics of one daily row that wait for their turn together are stored in one transaction with one
// COMMIT (a statement each), each of them answered as stored; when the newest figures are refused,
// that statistic fails alone and the row keeps the newest others'.
TEST_F(StoreRetry, StatisticsWaitingForOneRowAreStoredWithOneCommit) {
  auto options = db_->pool_options();
  options.max_connections = 1;
  options.min_connections = 1;
  db::DbPool pool = db_->open_pool(options);
  const std::string commits =
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'COM_COMMIT'";
  struct Case {
    const char* device;
    std::vector<std::string> contents;  // in the order the statistics come
    const char* stored;                 // the row's content at the end
    std::size_t failed;
    int commits;  // of the daily row
  };
  const Case cases[] = {
      {"QUEUE", {R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})", R"({"n":5})"}, R"({"n":5})", 0, 1},
      {"QUEUE-REFUSED", {R"({"n":1})", R"({"n":2})", "not json"}, R"({"n":2})", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    report::StatisticKey key{c.device, std::nullopt, "s.air", "s", "statistic", std::nullopt};
    net::io_context io;
    const int before = std::stoi(test::run_coro(io, pool.query(commits)).rows.at(0).get<std::string>(0));
    std::vector<net::awaitable<std::optional<std::string>>> stores;
    for (const auto& content : c.contents) stores.push_back(report::store_statistic(pool, key, content));
    auto failures = test::stores_together(io, pool, std::move(stores));
    ASSERT_EQ(failures.size(), c.contents.size());
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(failures.begin(), failures.end(), [](const auto& f) { return f.has_value(); })),
              c.failed);
    auto rows = db_->query_strings(std::string("SELECT content FROM report_statistics WHERE device_id = '") + c.device + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.stored);
    const int after = std::stoi(test::run_coro(io, pool.query(commits)).rows.at(0).get<std::string>(0));
    EXPECT_EQ(after - before, c.commits);
  }
}

}  // namespace
}  // namespace brisvane::websocket_server
