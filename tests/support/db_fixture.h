// A fresh, randomly named MySQL database per test suite on the server named by the
// BRISVANE_TEST_MYSQL_* environment, with helpers to set up and inspect it.
#pragma once

#include "mysql_process/db.h"
#include "pub_vars/run_params.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct st_mysql;

namespace brisvane::test {

namespace net = boost::asio;

// SRunParam with mysql_host/port/user/password from BRISVANE_TEST_MYSQL_HOST, _PORT, _USER and
// _PASSWORD and mysql_db empty. Throws std::runtime_error naming the variables when HOST or USER
// is not set.
SRunParam mysql_params();

// mysql_params() on the second server of scripts/test.sh, whose max_allowed_packet is 1 MiB: its port
// from BRISVANE_TEST_SMALL_PACKET_MYSQL_PORT (same host, user and password). Throws
// std::runtime_error naming the variable when it is not set.
SRunParam small_packet_mysql_params();

// Runs `aw` on `io` until it completes and returns its value (exceptions propagate).
template <class T>
T run_coro(net::io_context& io, net::awaitable<T> aw) {
  std::optional<T> value;
  std::exception_ptr error;
  auto guard = net::make_work_guard(io);
  net::co_spawn(io, std::move(aw), [&](std::exception_ptr ep, T v) {
    if (ep) error = ep;
    else value.emplace(std::move(v));
    guard.reset();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run_coro(net::io_context& io, net::awaitable<void> aw) {
  std::exception_ptr error;
  auto guard = net::make_work_guard(io);
  net::co_spawn(io, std::move(aw), [&](std::exception_ptr ep) {
    error = ep;
    guard.reset();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

// On a local io_context of its own.
template <class T>
T run_coro(net::awaitable<T> aw) {
  net::io_context io;
  return run_coro(io, std::move(aw));
}

// One connection of the test's own (plain Connector/C, session time zone UTC), kept open: a second
// client of the database beside the pools under test. Not thread-safe; it may change threads between
// calls. Throws std::runtime_error on an SQL error.
class RawSession {
 public:
  RawSession(const SRunParam& settings, const std::string& database);
  ~RawSession();
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  void exec(const std::string& sql);
  std::vector<std::vector<std::string>> query(const std::string& sql);  // NULL cells read "NULL"
  std::uint64_t id() const;  // the server's connection id

 private:
  ::st_mysql* m_;
};

class TestDatabase {
 public:
  enum class Schema {
    Create,  // the real start-up: connect_to_mysql with settings() (tables and migrations)
    Empty,   // an empty database and a DbPool on it
  };

  // Creates the database; throws std::runtime_error with a clear message when the server cannot
  // be reached (naming the BRISVANE_TEST_MYSQL_* variables).
  explicit TestDatabase(Schema schema = Schema::Create);
  // The same on the server of `server_settings` (small_packet_mysql_params(), say).
  TestDatabase(Schema schema, SRunParam server_settings);
  ~TestDatabase();  // closes the pool and drops the database
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // mysql_params() with mysql_db = name().
  const SRunParam& settings() const { return settings_; }
  db::DbPool pool() const { return pool_; }
  // Opens another DbPool on this database (for tests that need their own pool settings).
  db::DbPool open_pool(db::PoolOptions options) const;
  // Pool settings for this database (the DbPool ones: 10 connections, 3 s acquire timeout).
  db::PoolOptions pool_options() const;

  // Plain Connector/C on a connection of the fixture's own (default database name()).
  // exec() runs statements one at a time (no parameters); it throws std::runtime_error on error.
  void exec(const std::string& sql) const;
  // Rows as texts; NULL cells are std::nullopt.
  std::vector<std::vector<std::optional<std::string>>> query_rows(const std::string& sql) const;
  // Rows as texts; NULL cells read "NULL".
  std::vector<std::vector<std::string>> query_strings(const std::string& sql) const;
  // A connection of the test's own that stays open (default database name()).
  std::unique_ptr<RawSession> session() const;

 private:
  std::string name_;
  SRunParam settings_;
  db::DbPool pool_;
};

}  // namespace brisvane::test
