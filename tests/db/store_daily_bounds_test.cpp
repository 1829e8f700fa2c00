// The bounds of a daily row's writes: on a server whose max_allowed_packet is 1 MiB a round of large
// statistics is stored whole, and one too large for any packet fails alone; a write whose own deadline
// passes while the round of an older one is made again fails in time; a writer that fails leaves no
// store of its row waiting, and the row is written again by the next statistic.
#include "http_server_units/report/daily_row.h"
#include "http_server_units/report/report_store.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "support/stores_together.h"
#include "support/wait_until.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisvane {
namespace {

namespace net = boost::asio;
namespace report = http_server_units::report;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

report::StatisticKey key_of(const std::string& device, std::string serial, std::optional<std::string> description = {}) {
  return {device, std::nullopt, "s.air", std::move(serial), "statistic", std::move(description)};
}

db::DbPool single_connection_pool(const test::TestDatabase& db, std::chrono::seconds lock_wait = 5s) {
  auto o = db.pool_options();
  o.max_connections = 1;
  o.min_connections = 1;
  o.lock_wait_timeout = lock_wait;
  return db.open_pool(o);
}

// 160 statistics of one row waiting together, each with a 7,000-byte description (about 2.2 MiB as one
// text query), and one among them whose description no packet of the server holds: every other one is
// stored and the row ends with the last one's figures; the large one fails alone with the server's own
// answer.
TEST(StoreDailyBounds, ARoundOfLargeStatisticsOnASmallPacketServerIsStoredWhole) {
  test::TestDatabase db(test::TestDatabase::Schema::Create, test::small_packet_mysql_params());
  db::DbPool pool = single_connection_pool(db);
  net::io_context io;
  test::run_coro(io, report::check_store_tables(pool));
  constexpr std::size_t COUNT = 160, TOO_LARGE = 9, SIZE = 7000;
  std::vector<net::awaitable<std::optional<std::string>>> stores;
  for (std::size_t i = 0; i < COUNT; ++i) {
    std::string description(i == TOO_LARGE ? 1100 * 1024 : SIZE, static_cast<char>('a' + i % 26));
    stores.push_back(report::store_statistic(pool, key_of("PACKET", std::to_string(i), std::move(description)),
                                             "{\"n\":" + std::to_string(i) + "}", report::take_arrival()));
  }
  const auto failures = test::stores_together(io, pool, std::move(stores));
  for (std::size_t i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    if (i != TOO_LARGE) {
      EXPECT_FALSE(failures[i]) << *failures[i];
      continue;
    }
    ASSERT_TRUE(failures[i]);
    EXPECT_EQ(*failures[i], "Failed to update statistics: Got a packet bigger than 'max_allowed_packet' bytes");
  }
  EXPECT_EQ(db.query_strings("SELECT serial, content, LENGTH(description), LEFT(description, 1) FROM "
                             "report_statistics WHERE device_id = 'PACKET'"),
            (Rows{{std::to_string(COUNT - 1), "{\"n\":" + std::to_string(COUNT - 1) + "}", std::to_string(SIZE),
                   std::string(1, static_cast<char>('a' + (COUNT - 1) % 26))}}));
}

struct Ended {
  std::atomic<bool> done{false};
  std::optional<std::string> failure;
  std::chrono::steady_clock::time_point at;
};

void start(net::io_context& io, net::awaitable<std::optional<std::string>> store, Ended& ended) {
  net::co_spawn(io, std::move(store), [&ended](std::exception_ptr e, std::optional<std::string> failure) {
    ended.failure = e ? std::optional<std::string>("exception") : failure;
    ended.at = std::chrono::steady_clock::now();
    ended.done = true;
  });
}

// Another client holds the row's lock. The older statistic's round meets the lock wait and is made
// again within its long bound; the newer one, whose own bound is short, fails at the round's next step
// once that bound has passed, while the lock is still held, and the older one is stored once it goes.
TEST(StoreDailyBounds, AWriteWhoseOwnDeadlinePassesWhileAnOlderRoundIsMadeAgainFailsInTime) {
  test::TestDatabase db(test::TestDatabase::Schema::Create);
  db::DbPool pool = single_connection_pool(db, 1s);
  net::io_context io;
  test::run_coro(io, report::check_store_tables(pool));
  EXPECT_FALSE(test::run_coro(io, report::store_statistic(pool, key_of("BOUND", "0"), "{\"n\":0}")));
  auto holder = db.session();
  holder->exec("START TRANSACTION");
  holder->exec("SELECT id FROM report_statistics WHERE device_id = 'BOUND' FOR UPDATE");

  const report::RetryPacing patient{10ms, 200ms, 20s, 20s};
  const report::RetryPacing hasty{10ms, 200ms, 300ms, 300ms};
  Ended older, newer;
  const auto began = std::chrono::steady_clock::now();
  start(io, report::store_statistic(pool, key_of("BOUND", "1"), "{\"n\":1}", report::take_arrival(), patient), older);
  start(io, report::store_statistic(pool, key_of("BOUND", "2"), "{\"n\":2}", report::take_arrival(), hasty), newer);
  std::thread runner([&] {
    auto guard = net::make_work_guard(io);
    io.restart();
    io.run_for(60s);
  });
  // Its bound, a lock wait that had begun before it passed, and room for a loaded machine.
  EXPECT_TRUE(test::wait_until([&] { return newer.done.load(); }, 15s));
  EXPECT_FALSE(older.done) << "the older statistic ended while the lock was held";
  holder->exec("ROLLBACK");
  EXPECT_TRUE(test::wait_until([&] { return older.done.load(); }, 30s));
  io.stop();
  runner.join();
  ASSERT_TRUE(newer.done && older.done);
  ASSERT_TRUE(newer.failure);
  EXPECT_NE(newer.failure->find("the store's time ran out before its next statement"), std::string::npos)
      << *newer.failure;
  EXPECT_LT(newer.at - began, 10s);
  EXPECT_FALSE(older.failure) << *older.failure;
  EXPECT_EQ(db.query_strings("SELECT serial FROM report_statistics WHERE device_id = 'BOUND'"), (Rows{{"1"}}));
}

// A writer that fails outside its rounds: the stores waiting on its row end with the failure, none
// waits for ever, and the next statistic of the row finds no writer left over and is stored.
TEST(StoreDailyBounds, AWriterThatFailsLeavesNoStoreOfItsRowWaiting) {
  test::TestDatabase db(test::TestDatabase::Schema::Create);
  db::DbPool pool = single_connection_pool(db);
  net::io_context io;
  test::run_coro(io, report::check_store_tables(pool));
  std::atomic<bool> strike{true};
  report::set_row_writer_fault([&strike] {
    if (strike.exchange(false)) throw std::runtime_error("struck");
  });
  struct Unset {
    ~Unset() { report::set_row_writer_fault({}); }
  } unset;
  test::LogCapture logs;
  std::vector<net::awaitable<std::optional<std::string>>> stores;
  for (int i = 0; i < 3; ++i) {
    stores.push_back(report::store_statistic(pool, key_of("STRUCK", std::to_string(i)), "{}", report::take_arrival()));
  }
  Ended ended[3];
  for (int i = 0; i < 3; ++i) start(io, std::move(stores[i]), ended[i]);
  io.restart();
  io.run_for(20s);
  // The stores that waited when it failed fail with it (the first one at least); any that came after
  // it had a writer of their own.
  int failed = 0;
  for (auto& e : ended) {
    ASSERT_TRUE(e.done) << "a store of the failed writer's row still waits";
    if (!e.failure) continue;
    EXPECT_EQ(*e.failure, "the daily row's writer failed: struck");
    ++failed;
  }
  EXPECT_GE(failed, 1);
  EXPECT_EQ(logs.count("the daily row's writer failed: struck"), 1u);
  EXPECT_FALSE(test::run_coro(io, report::store_statistic(pool, key_of("STRUCK", "3"), "{}")));
  EXPECT_EQ(db.query_strings("SELECT serial FROM report_statistics WHERE device_id = 'STRUCK'"), (Rows{{"3"}}));
}

}  // namespace
}  // namespace brisvane
