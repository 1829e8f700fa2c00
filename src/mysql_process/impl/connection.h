// One Connector/C connection with its prepared-statement cache. Every member blocks: call them on
// the DB thread pool only.
#pragma once

#include "mysql_process/db.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

struct st_mysql;
struct st_mysql_stmt;

namespace brisvane::db::impl {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  // Connects and sets up the session (utf8mb4, UTC, strict sql_mode). Throws DbError.
  static std::unique_ptr<Connection> open_blocking(const PoolOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Throws DbError; a lost connection marks it broken.
  QueryResult run_blocking(const std::string& sql, const Params& params);
  // Plain text statement without parameters or result (transaction control).
  void run_text_blocking(const std::string& sql);
  bool ping_blocking();

  bool is_broken() const { return broken_; }
  std::uint64_t server_id() const { return server_id_; }
  Clock::time_point created() const { return created_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }
  bool in_transaction = false;

 private:
  explicit Connection(st_mysql* handle, std::size_t cache_size);
  struct Cached {
    st_mysql_stmt* stmt;
    std::list<std::string>::iterator lru;
  };
  st_mysql_stmt* prepare(const std::string& sql);
  void forget(const std::string& sql);
  [[noreturn]] void fail_connection(const std::string& context);
  [[noreturn]] void fail_statement(st_mysql_stmt* stmt, const std::string& sql);

  st_mysql* handle_;
  std::size_t cache_size_;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;  // most recent first
  bool broken_ = false;
  std::uint64_t server_id_ = 0;
  Clock::time_point created_;
  Clock::time_point last_used_;
};

// Error kind of a Connector/C or server error number and its text.
DbErrorKind classify_error(unsigned code, const std::string& text);
// Whether the error number means that the connection can no longer be used.
bool is_connection_lost(unsigned code);

}  // namespace brisvane::db::impl
