#include "mysql_process/db.h"
#include "pub_vars/runtime.h"
#include "support/db_fixture.h"
#include "support/relayed_suite.h"
#include "support/tcp_relay.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace brisvane {
namespace {

using db::DbError;
using db::DbErrorKind;
using namespace std::chrono_literals;

// The client library takes the path of the local socket ("localhost") from the environment when it
// starts, before any connection of this process.
const bool LOCAL_SOCKET_SET = [] {
  const char* socket = std::getenv("BRISVANE_TEST_MYSQL_SOCKET");
  return socket != nullptr && ::setenv("MYSQL_UNIX_PORT", socket, 1) == 0;
}();

class MysqlPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new test::TestDatabase(test::TestDatabase::Schema::Empty);
    db_->exec("CREATE TABLE items (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(8) NOT NULL, "
              "at TIMESTAMP NULL, amount DOUBLE NULL)");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // A pool of one connection, so that tests can see which connection a statement used.
  static db::DbPool single(std::chrono::milliseconds ping_after_idle = 1000ms,
                           std::chrono::milliseconds acquire_timeout = 3000ms) {
    auto o = db_->pool_options();
    o.max_connections = 1;
    o.min_connections = 1;
    o.ping_after_idle = ping_after_idle;
    o.acquire_timeout = acquire_timeout;
    return db_->open_pool(o);
  }
  // Pool options of `connections` connections through `relay`.
  static db::PoolOptions relayed(const test::TcpRelay& relay, unsigned connections) {
    auto o = db_->pool_options();
    o.host = "127.0.0.1";
    o.port = relay.port();
    o.max_connections = connections;
    o.min_connections = connections;
    return o;
  }
  static std::uint64_t connection_id(const db::DbPool& pool) {
    return test::run_coro(pool.query("SELECT CONNECTION_ID()")).rows.at(0).get<std::uint64_t>(0);
  }
  static test::TestDatabase* db_;
};

test::TestDatabase* MysqlPool::db_ = nullptr;

TEST_F(MysqlPool, CellsAndParametersMapToTheirTypes) {
  auto pool = db_->pool();
  std::string odd_text("a'b\\c\0d\"e", 9);
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "é😀";
  auto r = test::run_coro(pool.query(
      "SELECT NULL, 42, -7, CAST(18446744073709551615 AS UNSIGNED), 1.5, 'text', "
      "TIMESTAMP('2024-01-02 03:04:05'), FROM_UNIXTIME(0), @@session.time_zone, ?, ?, ?, ?, ?, ?, ?",
      {nullptr, std::int64_t{-9000000000}, std::uint64_t{18446744073709551615ull}, 0.25, odd_text, long_text,
       std::string("12")}));
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& row = r.rows[0];
  ASSERT_EQ(row.size(), 16u);
  EXPECT_TRUE(row.is_null(0));
  EXPECT_EQ(row.get<std::int32_t>(1), 42);
  EXPECT_EQ(row.get<std::int64_t>(2), -7);
  EXPECT_EQ(row.get<std::uint64_t>(3), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(row.get<double>(4), 1.5);
  EXPECT_EQ(row.get<std::string>(5), "text");
  EXPECT_EQ(row.get<std::string>(6), "2024-01-02 03:04:05");
  EXPECT_EQ(row.time(7), std::chrono::sys_time<std::chrono::microseconds>{});  // epoch read in UTC
  EXPECT_EQ(row.get<std::string>(8), "+00:00");
  EXPECT_TRUE(row.is_null(9));
  EXPECT_EQ(row.get<std::int64_t>(10), -9000000000);
  EXPECT_EQ(row.get<std::uint64_t>(11), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(row.get<double>(12), 0.25);
  EXPECT_EQ(row.get<std::string>(13), odd_text);
  EXPECT_EQ(row.get<std::string>(14), long_text);  // longer than the first fetch buffer
  EXPECT_EQ(row.get<std::int32_t>(15), 12);        // text parameters stay text
  EXPECT_EQ(r.columns.at(5), "text");
}

TEST_F(MysqlPool, TimestampsAreWrittenAndReadInUtc) {
  auto pool = db_->pool();
  auto inserted = test::run_coro(pool.query("INSERT INTO items (name, at) VALUES (?, ?)",
                                            {std::string("utc"), std::string("2024-06-01 12:00:00")}));
  EXPECT_EQ(inserted.affected_rows, 1u);
  EXPECT_GT(inserted.last_insert_id, 0u);
  auto r = test::run_coro(pool.query("SELECT at, UNIX_TIMESTAMP(at), NOW() = UTC_TIMESTAMP() FROM items WHERE id = ?",
                                     {inserted.last_insert_id}));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].get<std::string>(0), "2024-06-01 12:00:00");
  EXPECT_EQ(r.rows[0].get<std::int64_t>(1), 1717243200);
  EXPECT_TRUE(r.rows[0].get<bool>(2));
}

TEST_F(MysqlPool, ServerErrorsKeepTheConnection) {
  auto pool = single();
  auto id = connection_id(pool);
  struct Case {
    std::string sql;
    db::Params params;
    DbErrorKind kind;
    unsigned code;
  };
  const Case cases[] = {
      // Strict mode: an overlong value is refused, not cut.
      {"INSERT INTO items (name) VALUES (?)", {std::string("123456789")}, DbErrorKind::Database, 1406},
      {"INSERT INTO items (name) VALUES (NULL)", {}, DbErrorKind::Database, 1048},
      {"SELEKT 1", {}, DbErrorKind::Database, 1064},
      {"SELECT * FROM no_such_table", {}, DbErrorKind::Database, 1146},
      {"SELECT ?", {}, DbErrorKind::Mapping, 0},
  };
  for (const auto& c : cases) {
    try {
      test::run_coro(pool.query(c.sql, c.params));
      ADD_FAILURE() << c.sql << " did not fail";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.sql << ": " << e.what();
      EXPECT_EQ(e.code(), c.code) << c.sql << ": " << e.what();
    }
  }
  EXPECT_EQ(connection_id(pool), id);
  EXPECT_EQ(db_->query_strings("SELECT COUNT(*) FROM items WHERE name LIKE '1234%'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// A connection that the server closed while it was idle is never lent: a ping finds it out after an
// idle spell, its socket showing the close before that (no statement is written into it).
TEST_F(MysqlPool, LostConnectionIsDroppedAndReplaced) {
  struct Case {
    std::string what;
    std::chrono::milliseconds ping_after_idle;
  };
  const Case cases[] = {
      {"pinged before use", 0ms},
      {"not pinged (recently used)", 3600s},
  };
  for (const auto& c : cases) {
    auto pool = single(c.ping_after_idle);
    auto id = connection_id(pool);
    db_->exec("KILL " + std::to_string(id));
    ASSERT_TRUE(test::wait_until([&] {
      return db_->query_strings("SELECT COUNT(*) FROM information_schema.processlist WHERE ID = " +
                                std::to_string(id))[0][0] == "0";
    }));
    auto renewed = connection_id(pool);
    EXPECT_NE(renewed, id) << c.what;
    EXPECT_EQ(pool.stats().open, 1u) << c.what;
  }
}

// The client closes the socket of a connection that fails by itself, and the next connection may
// get the same descriptor number at once. Giving up the failed connection later must leave the new
// one's waits alone (they would otherwise hang until the read timeout).
net::awaitable<void> fail_a_lease_then_go_on(db::DbPool pool, test::TestDatabase& db, std::vector<std::string>& failures) {
  auto ex = co_await net::this_coro::executor;
  {
    auto lease = co_await pool.acquire();
    co_await lease.query("SELECT 1");
    db.exec("KILL " + std::to_string(lease.connection_id()));
    try {
      co_await lease.query("SELECT 1");
      failures.push_back("a statement on the killed connection succeeded");
    } catch (const DbError&) {
    }
    co_await pool.query("SELECT 2");  // a new connection, here, while the failed one is still held
  }
  net::steady_timer pause(ex);
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      co_await pool.query("SELECT 3");
    } catch (const DbError& e) {
      failures.push_back(std::string("statement ") + std::to_string(i) + ": " + e.what());
    }
    if (std::chrono::steady_clock::now() - t0 > 1s) failures.push_back("statement " + std::to_string(i) + " was slow");
    pause.expires_after(30ms);
    co_await pause.async_wait(net::use_awaitable);
  }
}

TEST_F(MysqlPool, AFailedConnectionGivenUpLateLeavesTheNextOneAlone) {
  auto o = db_->pool_options();
  o.max_connections = 2;
  o.min_connections = 1;
  o.read_timeout = 3s;
  auto pool = db_->open_pool(o);
  std::vector<std::string> failures;
  test::run_coro(fail_a_lease_then_go_on(pool, *db_, failures));
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(MysqlPool, ConnectionsAreRenewedAfterTheirLifetimeAndStatementsOutliveTheCache) {
  struct Case {
    std::string what;
    std::chrono::seconds max_lifetime;
    std::size_t cache;
    bool same_connection;
  };
  const Case cases[] = {
      {"within lifetime, small cache", 1800s, 2, true},
      {"lifetime over at once", 0s, 128, false},
  };
  for (const auto& c : cases) {
    auto o = db_->pool_options();
    o.max_connections = 1;
    o.min_connections = 1;
    o.max_lifetime = c.max_lifetime;
    o.statement_cache_size = c.cache;
    auto pool = db_->open_pool(o);
    auto first = connection_id(pool);
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < 5; ++k) {  // more distinct statements than the cache holds
        auto r = test::run_coro(pool.query("SELECT ? + " + std::to_string(k), {std::int64_t{round}}));
        EXPECT_EQ(r.rows.at(0).get<std::int64_t>(0), round + k) << c.what;
      }
    }
    EXPECT_EQ(connection_id(pool) == first, c.same_connection) << c.what;
    EXPECT_LE(pool.stats().open, 1u) << c.what;  // an expired connection is closed when it comes back
  }
}

// A connection that no caller has used since it was opened is new, whatever the lifetime: with a
// lifetime of zero the pool renews a connection after each use, and while nobody uses them its keeper
// pings the idle ones (the server would end them after a second) instead of replacing them each round.
TEST_F(MysqlPool, ConnectionsPastTheirLifetimeAtOnceAreNotRenewedWithoutEnd) {
  auto relay = test::TcpRelay::to_test_mysql();
  auto o = relayed(*relay, 2);
  o.max_lifetime = 0s;
  o.idle_session_timeout = 1s;
  o.keepalive_interval = 200ms;
  auto pool = db_->open_pool(o);
  (void)test::run_coro(pool.query("SELECT 1"));
  // The connection given back has been replaced.
  ASSERT_TRUE(test::wait_until([&] { return pool.stats().idle == 2 && relay->carried() == 2; }, 5s))
      << pool.stats().idle << " idle, " << relay->carried() << " carried";
  const std::size_t opened = relay->accepted();
  // About twenty keeper rounds, and twice the server's idle limit.
  const bool reopened = test::wait_until([&] { return relay->accepted() != opened; }, 2s, 50ms);
  EXPECT_FALSE(reopened) << relay->accepted() - opened << " connections opened while the pool was idle";
  EXPECT_EQ(relay->carried(), 2u);
  EXPECT_EQ(test::run_coro(pool.query("SELECT 2")).rows.at(0).get<std::int64_t>(0), 2);
}

net::awaitable<void> hold_then_query(db::DbPool pool, std::optional<DbError>& error,
                                     std::chrono::steady_clock::duration& waited) {
  auto lease = co_await pool.acquire();
  auto t0 = std::chrono::steady_clock::now();
  try {
    co_await pool.query("SELECT 1");
  } catch (const DbError& e) {
    error = e;
  }
  waited = std::chrono::steady_clock::now() - t0;
}

TEST_F(MysqlPool, ExhaustedPoolTimesOut) {
  auto pool = single(1000ms, 200ms);
  std::optional<DbError> error;
  std::chrono::steady_clock::duration waited{};
  test::run_coro(hold_then_query(pool, error, waited));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is_acquire_timeout()) << error->what();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(pool.stats().waiting, 0u);
  EXPECT_EQ(connection_id(pool) > 0, true);  // the pool still serves
}

net::awaitable<void> record_after_query(db::DbPool pool, int n, std::vector<int>& order) {
  db::Params params{std::string("w") + std::to_string(n)};  // a braced list inside co_await does not compile with GCC 12
  co_await pool.query("INSERT INTO items (name) VALUES (?)", std::move(params));
  order.push_back(n);
}

net::awaitable<void> queue_behind_lease(db::DbPool pool, std::vector<int>& order) {
  auto ex = co_await net::this_coro::executor;
  {
    auto lease = co_await pool.acquire();
    for (int n = 0; n < 5; ++n) spawn(ex, "waiter", record_after_query(pool, n, order));
    net::steady_timer timer(ex, 50ms);
    co_await timer.async_wait(net::use_awaitable);
    EXPECT_EQ(pool.stats().waiting, 5u);
  }
  net::steady_timer timer(ex);
  // Bounded, so that a waiter that failed fails the test instead of holding it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (order.size() < 5 && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(5ms);
    co_await timer.async_wait(net::use_awaitable);
  }
}

TEST_F(MysqlPool, WaitersAreServedInArrivalOrder) {
  auto pool = single();
  std::vector<int> order;
  test::run_coro(queue_behind_lease(pool, order));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));  // resumed in arrival order
  EXPECT_EQ(db_->query_strings("SELECT name FROM items WHERE name LIKE 'w_' ORDER BY id"),  // and run in it
            (std::vector<std::vector<std::string>>{{"w0"}, {"w1"}, {"w2"}, {"w3"}, {"w4"}}));
}

net::awaitable<void> transactions(db::DbPool pool) {
  {
    auto lease = co_await pool.acquire();
    co_await lease.begin();
    co_await lease.execute("INSERT INTO items (name) VALUES ('rolled')");
    co_await lease.rollback();
    co_await lease.begin();
    co_await lease.execute("INSERT INTO items (name) VALUES ('kept')");
    co_await lease.commit();
    co_await lease.begin();
    co_await lease.execute("INSERT INTO items (name) VALUES ('dropped')");
  }  // released with its transaction open
}

TEST_F(MysqlPool, LeaseTransactionsCommitRollBackAndEndWithTheLease) {
  auto pool = db_->pool();
  test::run_coro(transactions(pool));
  auto names = [&] {
    return db_->query_strings("SELECT name FROM items WHERE name IN ('rolled', 'kept', 'dropped') ORDER BY name");
  };
  // The open transaction is rolled back on the DB thread once the lease is gone.
  EXPECT_TRUE(test::wait_until([&] { return names() == std::vector<std::vector<std::string>>{{"kept"}}; }));
  EXPECT_EQ(names(), (std::vector<std::vector<std::string>>{{"kept"}}));
}

net::awaitable<void> undo_to_savepoint(db::DbPool pool, std::function<std::size_t()> visible,
                                       std::size_t& visible_before_commit) {
  auto lease = co_await pool.acquire();
  co_await lease.begin();
  co_await lease.execute("INSERT INTO items (name) VALUES ('sp_kept')");
  co_await lease.savepoint();
  co_await lease.execute("INSERT INTO items (name) VALUES ('sp_undo')");
  co_await lease.rollback_to_savepoint();
  visible_before_commit = visible();
  co_await lease.commit();
}

// A rollback to the savepoint undoes only what came after it, and the transaction goes on: nothing
// shows before its commit, which keeps what came before.
TEST_F(MysqlPool, ARollbackToTheSavepointUndoesWhatCameAfterItAndTheTransactionGoesOn) {
  auto names = [&] {
    return db_->query_strings("SELECT name FROM items WHERE name IN ('sp_kept', 'sp_undo') ORDER BY id");
  };
  std::size_t visible_before_commit = 0;
  test::run_coro(undo_to_savepoint(db_->pool(), [&] { return names().size(); }, visible_before_commit));
  EXPECT_EQ(visible_before_commit, 0u);
  EXPECT_EQ(names(), (std::vector<std::vector<std::string>>{{"sp_kept"}}));
}

net::awaitable<void> work_on_executor(db::DbPool pool, int worker, std::function<bool()> on_executor,
                                      std::atomic<int>& wrong_thread) {
  for (int i = 0; i < 10; ++i) {
    db::Params params{std::int64_t{worker}, std::int64_t{i}};
    auto r = co_await pool.query("SELECT ? + ?", std::move(params));
    EXPECT_EQ(r.rows.at(0).get<std::int64_t>(0), worker + i);
    if (!on_executor()) ++wrong_thread;
  }
  auto lease = co_await pool.acquire();
  co_await lease.begin();
  db::Params params{std::string("x") + std::to_string(worker % 10)};
  co_await lease.execute("INSERT INTO items (name) VALUES (?)", std::move(params));
  co_await lease.commit();
  if (!on_executor()) ++wrong_thread;
}

TEST_F(MysqlPool, StatementsRunOnStrandsAndThreadPoolsAndResumeThere) {
  // Two connections for twelve callers: connections pass between callers on other threads.
  auto o = db_->pool_options();
  o.max_connections = 2;
  o.min_connections = 1;
  auto pool = db_->open_pool(o);
  net::io_context io;
  auto io_strand = net::make_strand(io);
  auto db_strand = net::make_strand(db_thread_pool());
  struct Case {
    std::string what;
    net::any_io_executor executor;
    std::function<bool()> on_executor;
  };
  const Case cases[] = {
      {"strand of an io_context run by two threads", io_strand, [&] { return io_strand.running_in_this_thread(); }},
      {"thread pool", blocking_pool().get_executor(),
       [] { return blocking_pool().get_executor().running_in_this_thread(); }},
      {"strand of the DB thread pool", db_strand, [&] { return db_strand.running_in_this_thread(); }},
  };
  for (const auto& c : cases) {
    constexpr int WORKERS = 12;
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrong_thread{0};
    for (int w = 0; w < WORKERS; ++w) {
      net::co_spawn(c.executor, work_on_executor(pool, w, c.on_executor, wrong_thread), [&](std::exception_ptr e) {
        if (e) ++failed;
        ++done;
      });
    }
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    EXPECT_TRUE(test::wait_until([&] { return done.load() == WORKERS; })) << c.what;
    a.join();
    b.join();
    io.restart();
    EXPECT_EQ(failed.load(), 0) << c.what;
    EXPECT_EQ(wrong_thread.load(), 0) << c.what;
  }
  EXPECT_LE(pool.stats().open, 2u);
}

// A statement, a pause on the same thread, then a statement that outlasts the read timeout.
net::awaitable<void> sleep_statement(db::DbPool pool, std::chrono::milliseconds pause,
                                     std::chrono::steady_clock::time_point& started, std::optional<DbError>& error) {
  co_await pool.query("SELECT 1");
  net::steady_timer timer(co_await net::this_coro::executor, pause);
  co_await timer.async_wait(net::use_awaitable);
  started = std::chrono::steady_clock::now();
  try {
    co_await pool.query("SELECT SLEEP(5)");
  } catch (const DbError& e) {
    error = e;
  }
}

TEST_F(MysqlPool, ConnectionLostDuringAStatementFailsItAndTheNextCallReconnects) {
  struct Case {
    std::string what;
    std::chrono::seconds read_timeout;
    bool kill;
    std::chrono::milliseconds pause;  // between the first statement's wait and the long one
  };
  const Case cases[] = {
      {"read timeout", 1s, false, 0ms},
      // The time-out counts from the long statement's own wait, not from the earlier one's.
      {"read timeout after a pause shorter than it", 1s, false, 600ms},
      {"killed by another session", 30s, true, 0ms},
  };
  for (const auto& c : cases) {
    auto o = db_->pool_options();
    o.max_connections = 1;
    o.min_connections = 1;
    o.read_timeout = c.read_timeout;
    auto pool = db_->open_pool(o);
    auto id = connection_id(pool);
    std::optional<DbError> error;
    std::chrono::steady_clock::time_point t0;
    std::thread killer;
    if (c.kill) {
      killer = std::thread([&] {
        test::wait_until([&] {
          return !db_->query_strings("SELECT ID FROM information_schema.processlist WHERE ID = " + std::to_string(id) +
                                     " AND INFO LIKE 'SELECT SLEEP%'")
                      .empty();
        });
        db_->exec("KILL " + std::to_string(id));
      });
    }
    test::run_coro(sleep_statement(pool, c.pause, t0, error));
    if (killer.joinable()) killer.join();
    auto took = std::chrono::steady_clock::now() - t0;
    if (!c.kill) {
      EXPECT_GE(took, c.read_timeout - 50ms) << c.what;
    }
    ASSERT_TRUE(error) << c.what;
    // As with blocking calls: the client's "lost connection during query" (2013), an I/O error.
    EXPECT_EQ(error->kind(), DbErrorKind::Io) << c.what << ": " << error->what();
    EXPECT_EQ(error->code(), 2013u) << c.what << ": " << error->what();
    EXPECT_LT(took, 4s) << c.what;
    auto renewed = connection_id(pool);
    EXPECT_NE(renewed, id) << c.what;
    EXPECT_LE(pool.stats().open, 1u) << c.what;
  }
}

TEST_F(MysqlPool, DroppedConnectionsAreReplacedUpToTheMinimum) {
  auto o = db_->pool_options();
  o.max_connections = 4;
  o.min_connections = 2;
  o.ping_after_idle = 3600s;  // the loss shows only when a statement fails
  auto pool = db_->open_pool(o);
  ASSERT_EQ(pool.stats().open, 2u);
  auto both_ids = [&]() -> net::awaitable<std::vector<std::uint64_t>> {
    auto a = co_await pool.acquire();
    auto b = co_await pool.acquire();
    co_return std::vector<std::uint64_t>{a.connection_id(), b.connection_id()};
  };
  std::vector<std::uint64_t> killed;
  // Both connections are killed while borrowed; a statement on each fails, and both go back broken.
  auto kill_both = [&]() -> net::awaitable<void> {
    auto a = co_await pool.acquire();
    auto b = co_await pool.acquire();
    killed = {a.connection_id(), b.connection_id()};
    for (auto id : killed) db_->exec("KILL " + std::to_string(id));
    for (auto* lease : {&a, &b}) {
      std::string sql = "SELECT 1";
      std::optional<DbError> error;
      try {
        co_await lease->query(std::move(sql));
      } catch (const DbError& e) {
        error = e;
      }
      EXPECT_TRUE(error) << "a statement on a killed connection succeeded";
    }
  };
  test::run_coro(kill_both());
  EXPECT_TRUE(test::wait_until([&] { return pool.stats().idle == 2 && pool.stats().open == 2; }))
      << pool.stats().open << " open, " << pool.stats().idle << " idle";
  auto renewed = test::run_coro(both_ids());
  for (auto id : renewed) {
    EXPECT_NE(id, killed[0]);
    EXPECT_NE(id, killed[1]);
  }
  EXPECT_EQ(pool.stats().open, 2u);
}

net::awaitable<void> hammer(db::DbPool pool, int worker, std::atomic<int>& done) {
  for (int i = 0; i < 20; ++i) {
    db::Params params{std::int64_t{worker}, std::int64_t{i}};
    auto r = co_await pool.query("SELECT ? + ?", std::move(params));
    EXPECT_EQ(r.rows.at(0).get<std::int64_t>(0), worker + i);
  }
  ++done;
}

TEST_F(MysqlPool, ManyCallersShareAtMostTheMaximumOfConnections) {
  auto pool = db_->pool();
  // Two single-threaded io_contexts, as the HTTP workers run.
  net::io_context io_a;
  net::io_context io_b;
  std::atomic<int> done{0};
  for (int w = 0; w < 60; ++w) {
    auto& io = w % 2 == 0 ? io_a : io_b;
    spawn(io.get_executor(), "hammer", hammer(pool, w, done));
  }
  std::thread other([&] { io_b.run(); });
  io_a.run();
  other.join();
  EXPECT_EQ(done.load(), 60);
  EXPECT_LE(pool.stats().open, 10u);
  EXPECT_GE(pool.stats().open, 5u);
}

// Borrows a connection on its executor, calls `on_held`, and holds it until `release` is set.
net::awaitable<void> hold_lease(db::DbPool pool, std::function<void()> on_held, std::atomic<bool>& release) {
  auto lease = co_await pool.acquire();
  on_held();
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!release) {
    timer.expires_after(2ms);
    co_await timer.async_wait(net::use_awaitable);
  }
}

// A connection freed on one thread goes to a waiter of that same thread, ahead of an earlier
// waiter of another thread that holds a connection of its own (which comes free there): no
// statement hops to another thread. A thread that holds none is served first.
TEST_F(MysqlPool, AFreedConnectionGoesToAWaiterOfItsOwnThreadWhenTheFirstWaiterHasOne) {
  struct Case {
    std::string what;
    bool other_holds;       // thread b holds a lease while its caller waits
    std::string first;      // who gets a connection when a's lease ends
  };
  const Case cases[] = {
      {"b holds a connection", true, "a"},
      {"b holds none", false, "b"},
  };
  for (const auto& c : cases) {
    auto o = db_->pool_options();
    o.max_connections = c.other_holds ? 2 : 1;
    o.min_connections = 1;
    auto pool = db_->open_pool(o);
    net::io_context io_a;
    net::io_context io_b;
    auto guard_a = net::make_work_guard(io_a);
    auto guard_b = net::make_work_guard(io_b);
    std::thread thread_a([&] { io_a.run(); });
    std::thread thread_b([&] { io_b.run(); });
    std::atomic<bool> held_a{false}, release_a{false}, held_b{false}, release_b{false}, release_waiters{false};
    std::mutex mutex;
    std::string order;
    auto ended = [&](std::size_t n) {
      std::lock_guard lock(mutex);
      return order.size() >= n;
    };
    auto record = [&](char name) {
      return [&mutex, &order, name] {
        std::lock_guard lock(mutex);
        order += name;
      };
    };
    spawn(io_a.get_executor(), "lease a", hold_lease(pool, [&] { held_a = true; }, release_a));
    ASSERT_TRUE(test::wait_until([&] { return held_a.load(); })) << c.what;
    if (c.other_holds) {
      spawn(io_b.get_executor(), "lease b", hold_lease(pool, [&] { held_b = true; }, release_b));
      ASSERT_TRUE(test::wait_until([&] { return held_b.load(); })) << c.what;
    }
    spawn(io_b.get_executor(), "waiter b", hold_lease(pool, record('b'), release_waiters));
    ASSERT_TRUE(test::wait_until([&] { return pool.stats().waiting == 1; })) << c.what;
    spawn(io_a.get_executor(), "waiter a", hold_lease(pool, record('a'), release_waiters));
    ASSERT_TRUE(test::wait_until([&] { return pool.stats().waiting == 2; })) << c.what;
    release_a = true;
    EXPECT_TRUE(test::wait_until([&] { return ended(1); })) << c.what;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(order, c.first) << c.what;
    }
    release_waiters = true;
    release_b = true;
    EXPECT_TRUE(test::wait_until([&] { return ended(2); })) << c.what;
    guard_a.reset();
    guard_b.reset();
    thread_a.join();
    thread_b.join();
    EXPECT_EQ(pool.stats().waiting, 0u) << c.what;
  }
}

// A connection that moves from thread to thread takes the descriptor it is watched by along: none
// is left behind or closed under it, however often it moves.
TEST_F(MysqlPool, AConnectionMovingBetweenThreadsKeepsOneWatchedDescriptor) {
  auto pool = single();
  net::io_context io_a;  // both stay alive: each keeps the registrations made on it
  net::io_context io_b;
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  auto id = test::run_coro(io_a, pool.query("SELECT CONNECTION_ID()")).rows.at(0).get<std::uint64_t>(0);
  test::run_coro(io_b, pool.query("SELECT 1"));  // b's reactor opens its own descriptors once
  auto before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    db::Params params{std::int64_t{i}};
    auto r = test::run_coro(i % 2 == 0 ? io_b : io_a, pool.query("SELECT ?, CONNECTION_ID()", std::move(params)));
    EXPECT_EQ(r.rows.at(0).get<std::int64_t>(0), i);
    EXPECT_EQ(r.rows.at(0).get<std::uint64_t>(1), id);  // one connection throughout
  }
  // At most as many as before: connections of earlier tests may still be closing meanwhile.
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors() <= before; })) << open_descriptors() << " > " << before;
}

// "localhost" reaches the server through its local socket; statements wait on it as on TCP, also
// when connections pass between callers of two threads.
TEST_F(MysqlPool, StatementsRunOverTheLocalSocket) {
  ASSERT_TRUE(LOCAL_SOCKET_SET) << "set BRISVANE_TEST_MYSQL_SOCKET to the test server's socket";
  auto o = db_->pool_options();
  o.host = "localhost";
  o.max_connections = 2;
  o.min_connections = 1;
  auto pool = db_->open_pool(o);
  auto via = test::run_coro(pool.query("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()"));
  EXPECT_EQ(via.rows.at(0).get<std::string>(0), "localhost");
  net::io_context io_a;
  net::io_context io_b;
  std::atomic<int> done{0};
  for (int w = 0; w < 12; ++w) spawn((w % 2 == 0 ? io_a : io_b).get_executor(), "hammer", hammer(pool, w, done));
  std::thread other([&] { io_b.run(); });
  io_a.run();
  other.join();
  EXPECT_EQ(done.load(), 12);
}

struct Overlap {
  int started = 0;
  int started_at_first_end = 0;
};

net::awaitable<void> query_counting_starts(db::DbPool pool, std::string sql, Overlap& overlap) {
  ++overlap.started;
  try {
    co_await pool.query(std::move(sql));
  } catch (const DbError&) {
  }
  if (overlap.started_at_first_end == 0) overlap.started_at_first_end = overlap.started;
}

// A statement always gives its executor back while it runs, also when the server's answer is
// there as soon as the client reads it and when the client refuses the statement itself: callers
// that are ready on the same thread all start before the first statement ends, and no HTTP worker
// thread is held for a round trip.
TEST_F(MysqlPool, StatementsOnOneThreadOverlap) {
  auto pool = db_->pool();
  connection_id(pool);  // earlier statements on io_contexts that are gone by now
  connection_id(pool);
  constexpr int callers = 8;
  for (const char* sql : {"SELECT 1", "SELECT ? + 1" /* no parameter given */}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(sql) + " round " + std::to_string(round));
      net::io_context io;
      Overlap overlap;
      for (int i = 0; i < callers; ++i)
        spawn(io.get_executor(), "overlap", query_counting_starts(pool, sql, overlap));
      io.run();
      EXPECT_EQ(overlap.started_at_first_end, callers);
    }
  }
}

// The server ids of `n` connections of the pool, borrowed at once.
net::awaitable<std::vector<std::uint64_t>> lease_ids(db::DbPool pool, std::size_t n) {
  std::vector<db::Lease> leases;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < n; ++i) {
    auto lease = co_await pool.acquire();
    ids.push_back(lease.connection_id());
    leases.push_back(std::move(lease));
  }
  co_return ids;
}

std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string list;
  for (auto id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
  return list;
}

// How many of `ids` the server still lists, seen from another session.
std::size_t listed(test::RawSession& observer, const std::vector<std::uint64_t>& ids) {
  return std::stoul(
      observer.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + id_list(ids) + ")")
          .at(0)
          .at(0));
}

// The server ends a session idle for idle_session_timeout; the pool keeps its idle connections alive
// well inside that, so after several such limits without a request none has ended, and the next
// statement runs on one of them (no reconnect).
TEST_F(MysqlPool, IdleConnectionsOutliveTheServersIdleLimit) {
  auto o = db_->pool_options();
  o.idle_session_timeout = 1s;
  o.min_connections = 3;
  o.max_connections = 3;
  auto pool = db_->open_pool(o);
  auto ids = test::run_coro(lease_ids(pool, 3));
  auto observer = db_->session();
  ASSERT_EQ(listed(*observer, ids), 3u);
  const bool one_ended = test::wait_until([&] { return listed(*observer, ids) < 3; }, 3500ms, 100ms);
  EXPECT_FALSE(one_ended) << "the server ended an idle connection of the pool";
  auto id = connection_id(pool);
  const bool kept = std::find(ids.begin(), ids.end(), id) != ids.end();
  EXPECT_TRUE(kept) << id << " is not one of " << id_list(ids);
  EXPECT_EQ(pool.stats().open, 3u);
}

// An idle connection that its ping finds dead, or that is past its lifetime, is replaced while no
// request comes: the pool's connections opened after the observer session show up on the server.
TEST_F(MysqlPool, IdleConnectionsFoundDeadOrPastTheirLifetimeAreReplacedWithoutARequest) {
  struct Case {
    std::string what;
    bool kill_first;
    std::chrono::seconds max_lifetime;
    std::size_t replaced;  // the first ones of the pool's connections
  };
  const Case cases[] = {
      {"killed by another session", true, 1800s, 1},
      {"past their lifetime", false, 1s, 2},
  };
  for (const auto& c : cases) {
    auto o = db_->pool_options();
    o.idle_session_timeout = 1s;
    o.min_connections = 2;
    o.max_connections = 2;
    o.max_lifetime = c.max_lifetime;
    auto pool = db_->open_pool(o);
    auto ids = test::run_coro(lease_ids(pool, 2));
    // Opened after the pool's connections: those the pool opens later have greater ids.
    auto observer = db_->session();
    if (c.kill_first) observer->exec("KILL " + std::to_string(ids[0]));
    const std::vector<std::uint64_t> gone(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.replaced));
    auto opened_later = [&] {
      return observer
          ->query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_->name() +
                  "' AND ID > " + std::to_string(observer->id()))
          .size();
    };
    EXPECT_TRUE(test::wait_until([&] { return listed(*observer, gone) == 0 && opened_later() >= c.replaced; }, 5s))
        << c.what << ": " << listed(*observer, gone) << " of " << id_list(gone) << " listed, " << opened_later()
        << " opened since";
    auto id = connection_id(pool);
    const bool renewed = std::find(gone.begin(), gone.end(), id) == gone.end();
    EXPECT_TRUE(renewed) << c.what << ": " << id << " is one of " << id_list(gone);
    EXPECT_EQ(pool.stats().open, 2u) << c.what;
  }
}

// Idle connections beyond the minimum close after the idle timeout also when no connection comes back.
TEST_F(MysqlPool, IdleConnectionsBeyondTheMinimumCloseAfterTheIdleTimeout) {
  auto o = db_->pool_options();
  o.min_connections = 1;
  o.max_connections = 3;
  o.idle_timeout = 1s;
  o.keepalive_interval = 200ms;
  auto pool = db_->open_pool(o);
  auto ids = test::run_coro(lease_ids(pool, 3));
  ASSERT_EQ(pool.stats().open, 3u);
  auto observer = db_->session();
  // The one left is idle, but for the moments the keeper pings it.
  EXPECT_TRUE(test::wait_until(
      [&] { return pool.stats().open == 1 && listed(*observer, ids) == 1 && pool.stats().idle == 1; }, 5s))
      << pool.stats().open << " open, " << pool.stats().idle << " idle, " << listed(*observer, ids) << " of "
      << id_list(ids) << " listed";
}

using Rows = std::vector<std::vector<std::string>>;

// One transaction's statements in one batch, rolled back and then committed: each statement's own
// result, in order, and the prepared statements of the connection go on around it.
net::awaitable<void> batch_in_transaction(db::DbPool pool, bool commit, std::vector<db::BatchResult>& results,
                                          std::vector<std::string>& read_after) {
  auto lease = co_await pool.acquire();
  db::Params no_id{std::int64_t{0}};
  (void)co_await lease.query("SELECT name FROM items WHERE id = ?", no_id);  // cached before the batch
  std::vector<db::BatchStatement> none;
  results.push_back(co_await lease.batch(std::move(none)));
  co_await lease.begin();
  std::vector<db::BatchStatement> statements{
      {"INSERT INTO items (name, amount) VALUES (?, ?)", {std::string("bt_one"), 1.5}},
      {"INSERT INTO items (name) VALUES (?)", {std::string("bt_two")}},
      {"UPDATE items SET amount = ? WHERE name IN (?, ?)", {2.5, std::string("bt_one"), std::string("bt_two")}},
      {"SELECT id, name, amount FROM items WHERE name IN (?, ?) ORDER BY id",
       {std::string("bt_one"), std::string("bt_two")}},
  };
  results.push_back(co_await lease.batch(std::move(statements)));
  if (!results.back().done.empty()) {
    db::Params second{results.back().done.at(0).last_insert_id + 1};
    auto seen = co_await lease.query("SELECT name FROM items WHERE id = ?", second);
    for (const auto& row : seen.rows) read_after.push_back(row.get<std::string>(0));
  }
  if (commit) {
    co_await lease.commit();
  } else {
    co_await lease.rollback();
  }
}

TEST_F(MysqlPool, ABatchAnswersEachStatementOfItsTransactionInOrder) {
  auto pool = single();
  auto stored = [&] {
    return db_->query_strings("SELECT name, amount FROM items WHERE name LIKE 'bt\\_%' ORDER BY id");
  };
  for (bool commit : {false, true}) {
    std::vector<db::BatchResult> results;
    std::vector<std::string> read_after;
    test::run_coro(batch_in_transaction(pool, commit, results, read_after));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].done.empty());
    EXPECT_FALSE(results[0].error);
    const auto& r = results[1];
    ASSERT_FALSE(r.error) << r.error->what();
    ASSERT_EQ(r.done.size(), 4u);
    EXPECT_EQ(r.done[0].affected_rows, 1u);
    EXPECT_GT(r.done[0].last_insert_id, 0u);
    EXPECT_EQ(r.done[1].last_insert_id, r.done[0].last_insert_id + 1);
    EXPECT_EQ(r.done[2].affected_rows, 2u);
    const auto& select = r.done[3];
    EXPECT_EQ(select.columns, (std::vector<std::string>{"id", "name", "amount"}));
    ASSERT_EQ(select.rows.size(), 2u);
    EXPECT_EQ(select.rows[0].get<std::uint64_t>(0), r.done[0].last_insert_id);
    EXPECT_EQ(select.rows[1].get<std::string>(1), "bt_two");
    EXPECT_EQ(select.rows[1].get<double>(2), 2.5);
    EXPECT_EQ(read_after, (std::vector<std::string>{"bt_two"}));
    EXPECT_EQ(stored(), commit ? (Rows{{"bt_one", "2.5"}, {"bt_two", "2.5"}}) : Rows{}) << commit;
  }
}

// A batch of one statement before the refused one and one after it, in a transaction; then the same
// refused statement prepared, and another batch on the connection.
net::awaitable<void> refused_in_batch(db::DbPool pool, db::BatchStatement refused, db::BatchResult& result,
                                      std::optional<DbError>& prepared_error, db::BatchResult& next,
                                      std::vector<std::uint64_t>& ids) {
  auto lease = co_await pool.acquire();
  ids.push_back(lease.connection_id());
  co_await lease.begin();
  std::vector<db::BatchStatement> statements{
      {"INSERT INTO items (name) VALUES (?)", {std::string("rf_prior")}},
      refused,
      {"INSERT INTO items (name) VALUES (?)", {std::string("rf_after")}},
  };
  result = co_await lease.batch(std::move(statements));
  try {
    (void)co_await lease.execute(refused.sql, refused.params);
  } catch (const DbError& e) {
    prepared_error = e;
  }
  std::vector<db::BatchStatement> again{{"SELECT ?, COUNT(*) FROM items WHERE name = 'rf_prior'", {std::int64_t{7}}}};
  next = co_await lease.batch(std::move(again));
  co_await lease.commit();
  ids.push_back(lease.connection_id());
}

TEST_F(MysqlPool, ARefusalEndsTheBatchWithTheServersAnswerAndKeepsTheConnection) {
  auto pool = single();
  db_->exec("INSERT INTO items (id, name) VALUES (990001, 'rf_taken')");
  struct Case {
    std::string what;
    db::BatchStatement refused;
    unsigned code;
  };
  const Case cases[] = {
      {"overlong value (strict mode)", {"INSERT INTO items (name) VALUES (?)", {std::string("123456789")}}, 1406},
      {"duplicate key", {"INSERT INTO items (id, name) VALUES (?, ?)", {std::int64_t{990001}, std::string("x")}}, 1062},
      {"not utf8mb4", {"INSERT INTO items (name) VALUES (?)", {std::string("a\xff\xfe")}}, 1366},
      {"overlong form", {"INSERT INTO items (name) VALUES (?)", {std::string("\xc0\xafx")}}, 1366},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    ++n;
    db::BatchResult result;
    db::BatchResult next;
    std::optional<DbError> prepared_error;
    std::vector<std::uint64_t> ids;
    test::run_coro(refused_in_batch(pool, c.refused, result, prepared_error, next, ids));
    EXPECT_EQ(result.done.size(), 1u) << c.what;
    ASSERT_TRUE(result.error) << c.what;
    EXPECT_EQ(result.error->kind(), DbErrorKind::Database) << c.what << ": " << result.error->what();
    EXPECT_EQ(result.error->code(), c.code) << c.what << ": " << result.error->what();
    EXPECT_FALSE(result.error->is_connection_lost()) << c.what;
    ASSERT_TRUE(prepared_error) << c.what;
    EXPECT_EQ(prepared_error->code(), c.code) << c.what << ": " << prepared_error->what();
    ASSERT_FALSE(next.error) << c.what << ": " << next.error->what();
    ASSERT_EQ(next.done.size(), 1u) << c.what;
    EXPECT_EQ(next.done[0].rows.at(0).get<std::int64_t>(0), 7) << c.what;
    EXPECT_EQ(next.done[0].rows.at(0).get<std::size_t>(1), n) << c.what;
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]) << c.what;
    EXPECT_EQ(connection_id(pool), ids[0]) << c.what;
  }
  EXPECT_EQ(db_->query_strings("SELECT name, COUNT(*) FROM items WHERE name LIKE 'rf\\_%' GROUP BY name ORDER BY name"),
            (Rows{{"rf_prior", std::to_string(n)}, {"rf_taken", "1"}}));
}

// A batch whose statements between the first and the last are grouped, in a transaction, and the
// statements the session sent (stored programs' own not counted).
net::awaitable<void> grouped_batch(db::DbPool pool, std::vector<db::BatchStatement> group, db::BatchResult& result,
                                   std::int64_t& sent) {
  auto lease = co_await pool.acquire();
  co_await lease.begin();
  const char* questions =
      "SELECT variable_value FROM information_schema.session_status WHERE variable_name = 'QUESTIONS'";
  const auto before = (co_await lease.query(questions)).rows.at(0).get<std::int64_t>(0);
  std::vector<db::BatchStatement> statements{{"INSERT INTO items (name) VALUES (?)", {std::string("gp_prior")}}};
  for (auto& g : group) statements.push_back({std::move(g.sql), std::move(g.params), true});
  statements.push_back({"SELECT COUNT(*) FROM items WHERE name LIKE 'gp\\_%'", {}});
  result = co_await lease.batch(std::move(statements));
  sent = (co_await lease.query(questions)).rows.at(0).get<std::int64_t>(0) - before - 1;
  co_await lease.commit();
}

// Grouped statements end the batch as they would one by one: those before a refusal stand, the refused
// one is undone alone (a row it inserted before it failed too) with the server's own answer, and none
// after it runs; the session sends fewer statements than the batch holds.
TEST_F(MysqlPool, GroupedStatementsEndTheBatchAsTheyWouldOneByOne) {
  auto pool = single();
  auto insert = [](const std::string& name) {
    return db::BatchStatement{"INSERT INTO items (name) VALUES (?)", {name}};
  };
  const db::BatchStatement refused{"INSERT INTO items (name) VALUES ('gp_half'), (?)", {std::string("123456789")}};
  struct Case {
    std::string what;
    std::size_t size;        // of the group
    std::size_t refused_at;  // in the group; its size: none refused
  };
  const Case cases[] = {{"none refused", 4, 4},          {"the first refused", 4, 0},
                        {"the third refused", 4, 2},     {"the last refused", 4, 3},
                        {"two, too few to group", 2, 2}, {"two, the second refused", 2, 1}};
  for (const auto& c : cases) {
    db_->exec("DELETE FROM items WHERE name LIKE 'gp\\_%'");
    std::vector<db::BatchStatement> group;
    for (std::size_t k = 0; k < c.size; ++k) {
      group.push_back(k == c.refused_at ? refused : insert("gp_" + std::to_string(k)));
    }
    db::BatchResult result;
    std::int64_t sent = 0;
    test::run_coro(grouped_batch(pool, group, result, sent));
    Rows expected{{"gp_0"}, {"gp_1"}, {"gp_2"}, {"gp_3"}};
    expected.resize(std::min(c.refused_at, c.size));
    expected.push_back({"gp_prior"});
    EXPECT_EQ(db_->query_strings("SELECT name FROM items WHERE name LIKE 'gp\\_%' ORDER BY name"), expected) << c.what;
    if (c.refused_at == c.size) {
      ASSERT_FALSE(result.error) << c.what << ": " << result.error->what();
      ASSERT_EQ(result.done.size(), c.size + 2) << c.what;
      EXPECT_EQ(result.done.back().rows.at(0).get<std::size_t>(0), c.size + 1) << c.what;
      // Four go as one compound statement after the one that clears its mark; two go one by one.
      const auto statements = static_cast<std::int64_t>(c.size + 2);
      EXPECT_EQ(sent, c.size == 4 ? statements - 2 : statements) << c.what;
      continue;
    }
    EXPECT_EQ(result.done.size(), 1 + c.refused_at) << c.what;
    ASSERT_TRUE(result.error) << c.what;
    EXPECT_EQ(result.error->code(), 1406u) << c.what << ": " << result.error->what();
    EXPECT_FALSE(result.error->is_connection_lost()) << c.what;
    EXPECT_STREQ(result.error->what(), "Data too long for column 'name' at row 2") << c.what;
  }
}

// A group refused whose place cannot be read (the connection is cut as its place is asked for): the
// batch ends lost, not unsent, with what came before the group as what is known answered, since the
// group's statements before the refused one may have run.
TEST_F(MysqlPool, AGroupRefusalThatCannotBePlacedEndsTheBatchLost) {
  auto relay = test::TcpRelay::to_test_mysql();
  db::DbPool pool = db_->open_pool(relayed(*relay, 1));
  relay->cut_at(test::packets::query_of("SELECT @brisvane_failed"), false);
  std::vector<db::BatchStatement> group;
  for (std::size_t k = 0; k < 4; ++k) {
    group.push_back({"INSERT INTO items (name) VALUES (?)", {std::string(k == 2 ? "123456789" : "gl_x")}});
  }
  std::vector<db::BatchStatement> statements{{"INSERT INTO items (name) VALUES (?)", {std::string("gl_prior")}}};
  for (auto& g : group) statements.push_back({std::move(g.sql), std::move(g.params), true});
  auto batch = [&]() -> net::awaitable<db::BatchResult> {
    auto lease = co_await pool.acquire();
    co_await lease.begin();
    co_return co_await lease.batch(std::move(statements));
  };
  const db::BatchResult result = test::run_coro(batch());
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->is_connection_lost()) << result.error->what();
  EXPECT_FALSE(result.error->is_unsent()) << result.error->what();
  EXPECT_EQ(result.done.size(), 1u);
}

// Texts stored by a prepared statement and by a batch, and read back by both, under the pool's
// sql_mode and under NO_BACKSLASH_ESCAPES; placeholders in quotes and names stay SQL.
net::awaitable<void> texts_both_ways(db::DbPool pool, std::string mode, std::vector<std::string> texts,
                                     db::BatchStatement probe, std::vector<db::BatchResult>& results,
                                     std::vector<std::string>& prepared_read) {
  auto lease = co_await pool.acquire();
  auto saved = co_await lease.query("SELECT @@SESSION.sql_mode");
  if (!mode.empty()) {
    db::Params add{"," + mode};
    (void)co_await lease.execute("SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ?)", add);
  }
  std::vector<db::BatchStatement> statements;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    db::Params params{mode, std::int64_t(k), texts[k]};
    (void)co_await lease.execute("INSERT INTO batch_texts (`mode`, how, k, v) VALUES (?, 'p', ?, ?)", params);
    statements.push_back({"INSERT INTO batch_texts (`mode`, how, k, v, `q?`) VALUES (?, 'b', ?, ?, 'why?')", params});
  }
  statements.push_back({"SELECT v, `q?` FROM batch_texts WHERE `mode` = ? AND how = 'b' ORDER BY k", {mode}});
  statements.push_back(probe);
  results.push_back(co_await lease.batch(std::move(statements)));
  db::Params which{mode};
  auto read = co_await lease.query("SELECT v FROM batch_texts WHERE `mode` = ? AND how = 'b' ORDER BY k", which);
  for (const auto& row : read.rows) prepared_read.push_back(row.get<std::string>(0));
  db::Params restore{saved.rows.at(0).get<std::string>(0)};
  (void)co_await lease.execute("SET SESSION sql_mode = ?", restore);
}

TEST_F(MysqlPool, BatchTextsReachTheServerByteForByteWhateverTheSqlMode) {
  db_->exec("CREATE TABLE batch_texts (`mode` VARCHAR(32) NOT NULL, how CHAR(1) NOT NULL, k INT NOT NULL, "
            "v VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, `q?` VARCHAR(8) NULL)");
  const std::vector<std::string> texts{
      "plain", "it's", "a\\b", "\\'", "x\\", "'?'", "?", std::string("nul\0byte", 8), "é😀ü", "\"`;-- #/*", "",
      "' OR 1=1 -- ", "\\' ; DROP TABLE items; -- "};
  struct Case {
    std::string mode;
    db::BatchStatement probe;  // a quoted text of the SQL itself, read as the mode reads it
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"", {"SELECT 'a\\'?', ?", {std::string("b")}}, {"a'?", "b"}},
      {"NO_BACKSLASH_ESCAPES", {"SELECT 'a\\', ?", {std::string("b")}}, {"a\\", "b"}},
  };
  auto pool = single();
  for (const auto& c : cases) {
    std::vector<db::BatchResult> results;
    std::vector<std::string> prepared_read;
    test::run_coro(texts_both_ways(pool, c.mode, texts, c.probe, results, prepared_read));
    ASSERT_EQ(results.size(), 1u);
    const auto& r = results[0];
    ASSERT_FALSE(r.error) << c.mode << ": " << r.error->what();
    ASSERT_EQ(r.done.size(), texts.size() + 2) << c.mode;
    const auto& selected = r.done[texts.size()];
    ASSERT_EQ(selected.rows.size(), texts.size()) << c.mode;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      EXPECT_EQ(selected.rows[k].get<std::string>(0), texts[k]) << c.mode << " text " << k;
      EXPECT_EQ(selected.rows[k].get<std::string>(1), "why?") << c.mode << " text " << k;
    }
    EXPECT_EQ(prepared_read, texts) << c.mode;
    const auto& probe = r.done.back().rows;
    ASSERT_EQ(probe.size(), 1u) << c.mode;
    EXPECT_EQ((std::vector<std::string>{probe[0].get<std::string>(0), probe[0].get<std::string>(1)}), c.answer)
        << c.mode;
  }
  EXPECT_EQ(db_->query_strings("SELECT COUNT(*) FROM batch_texts p JOIN batch_texts b ON b.`mode` = p.`mode` AND "
                               "b.k = p.k AND b.how = 'b' WHERE p.how = 'p' AND HEX(b.v) = HEX(p.v)"),
            (Rows{{std::to_string(2 * texts.size())}}));
  EXPECT_EQ(db_->query_strings("SELECT COUNT(*) FROM items WHERE name = 'plain'"), (Rows{{"0"}}));
}

net::awaitable<void> numbers_both_ways(db::DbPool pool, std::vector<double> values, db::BatchResult& result) {
  auto lease = co_await pool.acquire();
  std::vector<db::BatchStatement> statements;
  for (std::size_t k = 0; k < values.size(); ++k) {
    db::Params params{std::int64_t(k), values[k], values[k], values[k]};
    (void)co_await lease.execute("INSERT INTO batch_numbers (how, k, d, m, t) VALUES ('p', ?, ?, ?, ? * 3)", params);
    statements.push_back({"INSERT INTO batch_numbers (how, k, d, m, t) VALUES ('b', ?, ?, ?, ? * 3)", params});
  }
  result = co_await lease.batch(std::move(statements));
}

// A double goes into the batch as a DOUBLE literal, never a DECIMAL one: it is stored in DOUBLE and
// DECIMAL(12,2) columns as the prepared double is, and reckons as a double does (1.005 * 3 as a
// decimal would be 3.015, which the nearest double to 1.005 times 3 is not).
TEST_F(MysqlPool, BatchDoublesAreStoredAsThePreparedDoubleIs) {
  db_->exec("CREATE TABLE batch_numbers (how CHAR(1) NOT NULL, k INT NOT NULL, d DOUBLE NOT NULL, "
            "m DECIMAL(12,2) NOT NULL, t DOUBLE NOT NULL)");
  const std::vector<double> values{1.005, 0.1 + 0.2, 2.675, -1234.565, 1e-7, 123456789.125, 0.0, -0.015, 5e-324};
  db::BatchResult result;
  test::run_coro(numbers_both_ways(db_->pool(), values, result));
  ASSERT_FALSE(result.error) << result.error->what();
  EXPECT_EQ(result.done.size(), values.size());
  EXPECT_EQ(db_->query_strings("SELECT p.k, p.d, b.d, p.m, b.m, p.t, b.t FROM batch_numbers p JOIN batch_numbers b "
                               "ON b.k = p.k AND b.how = 'b' WHERE p.how = 'p' AND NOT (b.d = p.d AND b.m = p.m AND "
                               "b.t = p.t)"),
            Rows{});
  EXPECT_EQ(db_->query_strings("SELECT COUNT(*) FROM batch_numbers WHERE how = 'b'"),
            (Rows{{std::to_string(values.size())}}));
  EXPECT_EQ(db_->query_strings("SELECT t = 3.015 FROM batch_numbers WHERE how = 'b' AND k = 0"), (Rows{{"0"}}));
}

net::awaitable<void> unbound_batches(db::DbPool pool, std::vector<db::BatchStatement> faulty,
                                     std::vector<std::optional<DbError>>& errors, db::BatchResult& after) {
  auto lease = co_await pool.acquire();
  for (const auto& statement : faulty) {
    std::vector<db::BatchStatement> statements{{"INSERT INTO items (name) VALUES (?)", {std::string("ub_sent")}},
                                               statement};
    errors.emplace_back();
    try {
      (void)co_await lease.batch(std::move(statements));
    } catch (const DbError& e) {
      errors.back() = e;
    }
  }
  // A line comment at the end of a statement does not swallow the next one.
  std::vector<db::BatchStatement> good{{"SELECT ? -- a comment with a ? in it", {std::int64_t{1}}},
                                       {"SELECT ? # another", {std::int64_t{2}}},
                                       {"SELECT ? /* ; ? */", {std::int64_t{3}}}};
  after = co_await lease.batch(std::move(good));
}

TEST_F(MysqlPool, ABatchThatCannotBeBoundThrowsBeforeAnythingIsSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<db::BatchStatement> faulty{
      {"SELECT ?", {}},
      {"SELECT ?, ?", {std::int64_t{1}}},
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}}},
      {"SELECT '?', \"?\", `?` FROM items", {std::int64_t{1}}},
      {"SELECT 1 /* ? */", {std::int64_t{1}}},
      {"SELECT ?", {nan}},
      {"SELECT ?", {-inf}},
      {"SELECT 1; INSERT INTO items (name) VALUES ('ub_sent')", {}},
      {"SELECT 'open", {}},
      {"SELECT 1 /* open", {}},
      {"SELECT 1 /*! , ? */", {std::int64_t{1}}},
      {"SELECT 1 /*!50000 ; INSERT INTO items (name) VALUES ('ub_sent') */", {}},
      {"SELECT 1 /*M! , 2 */", {}},
  };
  std::vector<std::optional<DbError>> errors;
  db::BatchResult after;
  test::run_coro(unbound_batches(single(), faulty, errors, after));
  ASSERT_EQ(errors.size(), faulty.size());
  for (std::size_t i = 0; i < faulty.size(); ++i) {
    ASSERT_TRUE(errors[i]) << faulty[i].sql;
    EXPECT_EQ(errors[i]->kind(), DbErrorKind::Mapping) << faulty[i].sql << ": " << errors[i]->what();
  }
  EXPECT_EQ(db_->query_strings("SELECT COUNT(*) FROM items WHERE name = 'ub_sent'"), (Rows{{"0"}}));
  ASSERT_FALSE(after.error) << after.error->what();
  ASSERT_EQ(after.done.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after.done[i].rows.at(0).get<std::int64_t>(0), std::int64_t(i + 1));
}

net::awaitable<void> batch_cut_short(db::DbPool pool, std::atomic<std::uint64_t>& id, db::BatchResult& result) {
  auto lease = co_await pool.acquire();
  id = lease.connection_id();
  std::vector<db::BatchStatement> statements{{"INSERT INTO items (name) VALUES (?)", {std::string("cut_ran")}},
                                             {"SELECT SLEEP(20)", {}},
                                             {"INSERT INTO items (name) VALUES (?)", {std::string("cut_not")}}};
  result = co_await lease.batch(std::move(statements));
}

// A connection lost in the middle of a batch: the answered statements are returned with the error.
TEST_F(MysqlPool, ABatchCutShortByALostConnectionReturnsWhatWasAnswered) {
  auto pool = single();
  std::atomic<std::uint64_t> id{0};
  db::BatchResult result;
  std::thread killer([&] {
    // The second statement is running once its session sleeps.
    test::wait_until(
        [&] {
          return id != 0 && !db_->query_strings("SELECT ID FROM information_schema.processlist WHERE ID = " +
                                                std::to_string(id) + " AND STATE = 'User sleep'")
                                 .empty();
        },
        15s);
    db_->exec("KILL " + std::to_string(id));
  });
  test::run_coro(batch_cut_short(pool, id, result));
  killer.join();
  EXPECT_EQ(result.done.size(), 1u);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->is_connection_lost()) << result.error->what();
  EXPECT_FALSE(result.error->is_unsent()) << result.error->what();
  EXPECT_EQ(db_->query_strings("SELECT name FROM items WHERE name LIKE 'cut\\_%'"), (Rows{{"cut_ran"}}));
  EXPECT_NE(connection_id(pool), id.load());
}
}  // namespace
}  // namespace brisvane
