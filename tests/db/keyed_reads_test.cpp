#include "mysql_process/keyed_reads.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

namespace brisvane {
namespace {

namespace net = boost::asio;
using db::DbError;
using db::KeyedReader;
using db::KeyedReadQuery;

// Sorted cell texts of a read's rows: the order of several rows of one key is not defined.
using Cells = std::vector<std::vector<std::string>>;

Cells cells(const std::vector<db::Row>& rows) {
  Cells out;
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (std::size_t i = 0; i < row.size(); ++i) line.push_back(row.raw(i).value_or("<NULL>"));
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class KeyedReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new test::TestDatabase(test::TestDatabase::Schema::Empty);
    // The server's default comparison for text: case and trailing spaces do not count.
    db_->exec("CREATE TABLE things (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32) NULL, "
              "tag VARCHAR(16) NULL, val VARCHAR(64) NULL, UNIQUE INDEX by_name (name), INDEX by_tag (tag))");
    db_->exec("INSERT INTO things (name, tag, val) VALUES ('a1', 't1', 'one'), ('a2', 't1', 'two'), "
              "('a3', 't1', NULL), ('b1', 't2', 'four'), ('', 't3', 'empty'), (NULL, 't3', 'no name'), "
              "('\xc3\xa9t\xc3\xa9', 't4', 'summer')");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // What the plain statement returns for each key, read one by one.
  static std::map<std::string, Cells> expected(const std::string& column, const std::vector<std::string>& keys) {
    std::map<std::string, Cells> out;
    for (const auto& key : keys) {
      db::Params params{key};
      auto result = test::run_coro(db_->pool().query("SELECT id, val FROM things WHERE " + column + " = ?", params));
      out[key] = cells(result.rows);
    }
    return out;
  }
  static test::TestDatabase* db_;
};

test::TestDatabase* KeyedReads::db_ = nullptr;

// Reads started together on one thread share statements, and each gets what its own statement
// would have returned: keys the server holds equal (case, trailing spaces), repeated keys, keys
// without rows, a key column with several rows per key.
TEST_F(KeyedReads, MergedReadsReturnWhatEachOwnStatementWould) {
  const std::vector<std::string> names = {"a1", "A1", "a1 ", "a2", "a2", "missing", "", "b1", "B1",
                                          "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "a3", "nope", "A2"};
  const std::vector<std::string> tags = {"t1", "T1", "t2", "t3", "t9", "t1 "};
  for (const auto& [column, keys] : {std::pair{"name", names}, std::pair{"tag", tags}}) {
    SCOPED_TRACE(column);
    auto want = expected(column, keys);
    KeyedReader reader(KeyedReadQuery{"id, val", "things", column});
    const int ROUNDS = 20;  // every key several times over, in one burst
    std::vector<std::pair<std::string, Cells>> got;
    std::vector<std::string> errors;
    net::io_context io;
    for (int r = 0; r < ROUNDS; ++r) {
      for (const auto& key : keys) {
        net::co_spawn(io, reader.read(db_->pool(), key), [&, key](std::exception_ptr ep, std::vector<db::Row> rows) {
          if (ep) {
            try {
              std::rethrow_exception(ep);
            } catch (const std::exception& e) {
              errors.push_back(e.what());
            }
            return;
          }
          got.emplace_back(key, cells(rows));
        });
      }
    }
    io.run();
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(got.size(), ROUNDS * keys.size());
    for (const auto& [key, rows] : got) EXPECT_EQ(rows, want[key]) << "key '" << key << "'";
    EXPECT_LT(reader.statements(), ROUNDS * keys.size() / 4) << "reads of one burst share statements";
  }
}

// Callers on several threads each get their own rows.
TEST_F(KeyedReads, ReadsFromSeveralThreads) {
  const std::vector<std::string> keys = {"a1", "a2", "a3", "b1", "B1", "x", ""};
  auto want = expected("name", keys);
  KeyedReader reader(KeyedReadQuery{"id, val", "things", "name"});
  const int THREADS = 4, READS = 150;
  std::vector<std::thread> threads;
  std::vector<int> wrong(THREADS, 0), done(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      net::io_context io;
      std::mt19937 rng(t);
      for (int i = 0; i < READS; ++i) {
        const std::string key = keys[rng() % keys.size()];
        net::co_spawn(io, reader.read(db_->pool(), key), [&, key, t](std::exception_ptr ep, std::vector<db::Row> rows) {
          ++done[t];
          if (ep || cells(rows) != want[key]) ++wrong[t];
        });
      }
      io.run();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(done[t], READS);
    EXPECT_EQ(wrong[t], 0);
  }
}

// A failed statement fails every read it carried; the reader is not left stuck and a later read
// works once the table is there.
TEST_F(KeyedReads, AFailedStatementFailsItsReadsAndTheReaderGoesOn) {
  KeyedReader reader(KeyedReadQuery{"id, val", "later_things", "name"});
  int failed = 0, read = 0;
  net::io_context io;
  for (int i = 0; i < 30; ++i) {
    net::co_spawn(io, reader.read(db_->pool(), "k" + std::to_string(i % 7)),
                  [&](std::exception_ptr ep, std::vector<db::Row>) {
                    if (!ep) {
                      ++read;
                      return;
                    }
                    try {
                      std::rethrow_exception(ep);
                    } catch (const DbError&) {
                      ++failed;
                    }
                  });
  }
  io.run();
  EXPECT_EQ(failed, 30);
  EXPECT_EQ(read, 0);
  db_->exec("CREATE TABLE later_things (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(8), val VARCHAR(8))");
  db_->exec("INSERT INTO later_things (name, val) VALUES ('k1', 'v')");
  auto rows = test::run_coro(reader.read(db_->pool(), "k1"));
  EXPECT_EQ(cells(rows), (Cells{{"1", "v"}}));
}

}  // namespace
}  // namespace brisvane
