// Batches on a server whose max_allowed_packet is 1 MiB: a batch larger than that goes in as many round
// trips as it needs, each answered in order, a refusal in any of them still the refused statement's
// own; a statement too large for a text query goes alone, prepared, and one too large for any packet
// fails alone, its connection replaced.
#include "mysql_process/db.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisvane {
namespace {

namespace net = boost::asio;
using db::DbError;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::size_t LIMIT = 1024 * 1024;  // the small server's max_allowed_packet

class MysqlBatchSize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new test::TestDatabase(test::TestDatabase::Schema::Empty, test::small_packet_mysql_params());
    db_->exec("CREATE TABLE bodies (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, k INT NOT NULL, "
              "name VARCHAR(8) NOT NULL, body MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL)");
    const auto limit = db_->query_strings("SELECT @@max_allowed_packet");
    ASSERT_EQ(limit, (Rows{{std::to_string(LIMIT)}})) << "the small server's limit is not 1 MiB";
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static db::DbPool single() {
    auto o = db_->pool_options();
    o.max_connections = 1;
    o.min_connections = 1;
    return db_->open_pool(o);
  }
  static test::TestDatabase* db_;
};

test::TestDatabase* MysqlBatchSize::db_ = nullptr;

// A body of `size` bytes that tells its statement apart, with bytes that a text query must carry as
// they are (a quote, a backslash, a NUL, a 4-byte character).
std::string body_of(std::size_t k, std::size_t size) {
  std::string body = std::to_string(k) + "'\\" + std::string(1, '\0') + "\xF0\x9F\x98\x80";
  body.resize(size, static_cast<char>('a' + k % 26));
  return body;
}

db::BatchStatement insert_body(std::size_t k, std::string name, std::size_t size, bool grouped) {
  return {"INSERT INTO bodies (k, name, body) VALUES (?, ?, ?)", {std::int64_t(k), std::move(name), body_of(k, size)},
          grouped};
}

net::awaitable<void> in_transaction(db::DbPool pool, std::vector<db::BatchStatement> statements,
                                    std::function<void()> before_trip, db::BatchResult& result,
                                    std::uint64_t& first_id, std::uint64_t& last_id) {
  auto lease = co_await pool.acquire();
  first_id = lease.connection_id();
  co_await lease.begin();
  result = co_await lease.batch(std::move(statements), std::move(before_trip));
  co_await lease.commit();
  lease = db::Lease();
  auto again = co_await pool.acquire();
  last_id = again.connection_id();
}

// 200 statements of 7,000-byte bodies (about 2.7 MiB as a text query) in one transaction: each round
// trip stays within the limit, every statement is answered in order, and a refusal in the middle (in
// the third round trip) ends the batch with its own answer, on the connection kept. A step that its
// caller refuses before a round trip ends the batch there, with what the trips before it answered.
TEST_F(MysqlBatchSize, ABatchPastThePacketLimitGoesInRoundTripsEachAnsweredInOrder) {
  auto pool = single();
  constexpr std::size_t COUNT = 200, SIZE = 7000, NONE = COUNT;
  struct Case {
    const char* what;
    bool grouped;
    std::size_t refused_at;    // NONE: none refused
    int refuse_trip;           // the round trip before which the caller's step throws (0: none)
  };
  const Case cases[] = {
      {"one by one", false, NONE, 0},
      {"grouped", true, NONE, 0},
      {"one by one, a refusal in the middle", false, 150, 0},
      {"grouped, a refusal in the middle", true, 150, 0},
      {"the caller's step refused before the second round trip", false, NONE, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_->exec("DELETE FROM bodies");
    std::vector<db::BatchStatement> statements;
    for (std::size_t k = 0; k < COUNT; ++k) {
      statements.push_back(insert_body(k, k == c.refused_at ? "123456789" : "b", SIZE, c.grouped));
    }
    int trips = 0;
    auto before_trip = [&, c] {
      if (++trips == c.refuse_trip) throw DbError::unsent(db::DbErrorKind::Timeout, 0, "out of time");
    };
    db::BatchResult result;
    std::uint64_t first_id = 0, last_id = 0;
    test::run_coro(in_transaction(pool, std::move(statements), before_trip, result, first_id, last_id));
    std::size_t stored = COUNT;
    if (c.refused_at != NONE) {
      stored = c.refused_at;
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->code(), 1406u) << result.error->what();
      EXPECT_FALSE(result.error->is_connection_lost()) << result.error->what();
      EXPECT_EQ(first_id, last_id) << "a refusal cost the connection";
    } else if (c.refuse_trip != 0) {
      ASSERT_TRUE(result.error);
      EXPECT_STREQ(result.error->what(), "out of time");
      stored = result.done.size();
      EXPECT_GT(stored, 0u);
      EXPECT_LT(stored, COUNT / 2) << "the first round trip took more than the limit lets";
    } else {
      ASSERT_FALSE(result.error) << result.error->what();
    }
    EXPECT_EQ(result.done.size(), stored);
    // Each round trip within the limit: at least as many as the texts sent (two bytes a body's byte) need.
    const std::size_t sent = c.refused_at != NONE ? c.refused_at + 1 : COUNT;
    if (c.refuse_trip == 0) {
      EXPECT_GE(static_cast<std::size_t>(trips), (sent * 2 * SIZE + LIMIT - 1) / LIMIT);
    }
    // Those answered are stored byte for byte, in order; none after a refusal ran.
    const auto got = db_->query_rows("SELECT k, body FROM bodies ORDER BY id");
    ASSERT_EQ(got.size(), stored);
    for (std::size_t k = 0; k < stored; ++k) {
      EXPECT_EQ(got[k][0], std::to_string(k));
      EXPECT_TRUE(got[k][1] == body_of(k, SIZE)) << "body " << k << " not stored as sent";
    }
  }
}

net::awaitable<void> around_large(db::DbPool pool, std::size_t large, db::BatchResult& result,
                                  std::uint64_t& first_id, std::uint64_t& last_id, db::BatchResult& after) {
  auto lease = co_await pool.acquire();
  first_id = lease.connection_id();
  std::vector<db::BatchStatement> statements{insert_body(1, "before", 100, false), insert_body(2, "large", large, false),
                                             insert_body(3, "after", 100, false)};
  result = co_await lease.batch(std::move(statements));
  lease = db::Lease();
  auto again = co_await pool.acquire();
  last_id = again.connection_id();
  std::vector<db::BatchStatement> next{{"SELECT COUNT(*) FROM bodies", {}}};
  after = co_await again.batch(std::move(next));
}

// A statement whose text query would pass the limit goes alone as a prepared statement, its text bound
// once: stored byte for byte. One whose every form passes it fails alone with the server's answer
// (too large), the statements before it stand, none after it runs, and the next lease gets a new
// connection that works.
TEST_F(MysqlBatchSize, AStatementPastTheLimitGoesAloneAndOnlyItsOwnSizeFailsIt) {
  auto pool = single();
  struct Case {
    const char* what;
    std::size_t size;
    bool stored;
  };
  const Case cases[] = {{"its text query too large, its prepared form within the limit", 700 * 1024, true},
                        {"too large in every form", 1100 * 1024, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_->exec("DELETE FROM bodies");
    db::BatchResult result, after;
    std::uint64_t first_id = 0, last_id = 0;
    test::run_coro(around_large(pool, c.size, result, first_id, last_id, after));
    if (c.stored) {
      ASSERT_FALSE(result.error) << result.error->what();
      EXPECT_EQ(result.done.size(), 3u);
      EXPECT_EQ(db_->query_strings("SELECT name, LENGTH(body) FROM bodies ORDER BY id"),
                (Rows{{"before", "100"}, {"large", std::to_string(c.size)}, {"after", "100"}}));
      EXPECT_EQ(first_id, last_id);
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_TRUE(result.error->is_too_large()) << result.error->what();
      EXPECT_EQ(result.error->code(), 1153u) << result.error->what();
      EXPECT_STREQ(result.error->what(), "Got a packet bigger than 'max_allowed_packet' bytes");
      EXPECT_TRUE(result.error->is_connection_lost());
      EXPECT_FALSE(result.error->is_unsent());
      EXPECT_EQ(result.done.size(), 1u);
      EXPECT_EQ(db_->query_strings("SELECT name FROM bodies ORDER BY id"), (Rows{{"before"}}));
      EXPECT_NE(first_id, last_id) << "the connection the server closed was handed out again";
    }
    ASSERT_FALSE(after.error) << after.error->what();
  }
}

net::awaitable<void> not_utf8(db::DbPool pool, db::BatchResult& batched, std::optional<DbError>& prepared) {
  auto lease = co_await pool.acquire();
  const std::string text("a\xff", 2);
  std::vector<db::BatchStatement> statements{{"INSERT INTO raw_bytes (v) VALUES (?)", {text}},
                                             {"INSERT INTO latin1_texts (v) VALUES (?)", {text}}};
  batched = co_await lease.batch(std::move(statements));
  try {
    db::Params params{text};
    (void)co_await lease.execute("INSERT INTO latin1_texts (v) VALUES (?)", params);
  } catch (const DbError& e) {
    prepared = e;
  }
}

// A text that is not UTF-8 reaches the server as the bytes it is, as a bound text does: stored as they
// are in a binary column, refused where the column's character set cannot hold them as utf8mb4.
TEST_F(MysqlBatchSize, ATextThatIsNotUtf8IsJudgedAsABoundTextIs) {
  db_->exec("CREATE TABLE raw_bytes (v VARBINARY(8) NOT NULL)");
  db_->exec("CREATE TABLE latin1_texts (v VARCHAR(8) CHARACTER SET latin1 NOT NULL)");
  db::BatchResult batched;
  std::optional<DbError> prepared;
  test::run_coro(not_utf8(single(), batched, prepared));
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(batched.error);
  EXPECT_EQ(batched.done.size(), 1u);
  EXPECT_EQ(batched.error->code(), prepared->code()) << batched.error->what();
  EXPECT_STREQ(batched.error->what(), prepared->what());
  EXPECT_EQ(db_->query_strings("SELECT HEX(v) FROM raw_bytes"), (Rows{{"61FF"}}));
  EXPECT_EQ(db_->query_strings("SELECT COUNT(*) FROM latin1_texts"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace brisvane
