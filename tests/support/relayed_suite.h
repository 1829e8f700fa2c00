// A test suite's database with a TCP relay in front of it (TcpRelay), and matchers for the client
// packets at which the relay may cut a connection. The tests of one suite share both.
#pragma once

#include "support/db_fixture.h"
#include "support/tcp_relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brisvane::test {

class RelayedSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    db_ = new TestDatabase(TestDatabase::Schema::Create);
    relay_ = TcpRelay::to_test_mysql().release();
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete db_;
  }
  void TearDown() override {
    relay_->refuse(false);
    relay_->release_held();
  }

  static inline TestDatabase* db_ = nullptr;
  static inline TcpRelay* relay_ = nullptr;
};

// A client's command packet (the client waits for each answer, so one read carries one command).
namespace packets {

inline constexpr char QUERY = 0x03, PREPARE = 0x16, EXECUTE = 0x17;

inline bool command_is(std::string_view bytes, char command) { return bytes.size() > 4 && bytes[4] == command; }

inline bool commit(std::string_view bytes) { return command_is(bytes, QUERY) && bytes.substr(5) == "COMMIT"; }

// The `n`th COMMIT from now on.
inline std::function<bool(std::string_view)> nth_commit(int n) {
  auto seen = std::make_shared<int>(0);
  return [=](std::string_view bytes) { return commit(bytes) && ++*seen == n; };
}

// The next execute after the prepare of `sql`: a pool's new connections prepare their statements
// before their first execute.
inline std::function<bool(std::string_view)> execute_of(std::string sql) {
  auto armed = std::make_shared<bool>(false);
  return [=](std::string_view bytes) {
    if (command_is(bytes, PREPARE) && bytes.find(sql) != std::string_view::npos) *armed = true;
    return *armed && command_is(bytes, EXECUTE);
  };
}

// A text query (a batch of statements) that holds `part`.
inline std::function<bool(std::string_view)> query_of(std::string part) {
  return [=](std::string_view bytes) { return command_is(bytes, QUERY) && bytes.find(part) != std::string_view::npos; };
}

}  // namespace packets

}  // namespace brisvane::test
