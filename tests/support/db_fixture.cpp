#include "support/db_fixture.h"

#include "mysql_process/mysql_process.h"

#include <mysql.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>

namespace brisvane::test {

namespace {

const char* ENV_HINT =
    "set BRISVANE_TEST_MYSQL_HOST, BRISVANE_TEST_MYSQL_PORT, BRISVANE_TEST_MYSQL_USER and "
    "BRISVANE_TEST_MYSQL_PASSWORD to a reachable MariaDB/MySQL server";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Handle = std::unique_ptr<MYSQL, MysqlCloser>;

Handle connect_plain(const SRunParam& p, const std::string& database) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) throw std::runtime_error("mysql_init failed");
  unsigned timeout = 5;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  if (mysql_real_connect(m, p.mysql_host.c_str(), p.mysql_user.c_str(), p.mysql_password.c_str(),
                         database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(p.mysql_port),
                         nullptr, 0) == nullptr) {
    std::string text = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("cannot connect to the test MySQL server " + p.mysql_host + ":" +
                             std::to_string(p.mysql_port) + " (" + text + "); " + ENV_HINT);
  }
  return Handle(m);
}

void exec_on(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("test SQL failed: " + std::string(mysql_error(m)) + " in: " + sql);
  }
  if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
}

std::string random_name() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "brisvane_t_";
  for (int i = 0; i < 12; ++i) name += digits[rng() % 16];
  return name;
}

}  // namespace

SRunParam mysql_params() {
  SRunParam p;
  const char* host = std::getenv("BRISVANE_TEST_MYSQL_HOST");
  const char* user = std::getenv("BRISVANE_TEST_MYSQL_USER");
  if (host == nullptr || user == nullptr) {
    throw std::runtime_error(std::string("no test MySQL server configured: ") + ENV_HINT);
  }
  p.mysql_host = host;
  p.mysql_user = user;
  p.mysql_password = env_or("BRISVANE_TEST_MYSQL_PASSWORD", "");
  p.mysql_port = std::stoi(env_or("BRISVANE_TEST_MYSQL_PORT", "3306"));
  p.mysql_db.clear();
  return p;
}

SRunParam small_packet_mysql_params() {
  SRunParam p = mysql_params();
  const char* port = std::getenv("BRISVANE_TEST_SMALL_PACKET_MYSQL_PORT");
  if (port == nullptr || *port == '\0') {
    throw std::runtime_error(
        "no test MySQL server with a small max_allowed_packet configured: set "
        "BRISVANE_TEST_SMALL_PACKET_MYSQL_PORT to the port of a server started with --max-allowed-packet=1M "
        "(scripts/test.sh starts one), beside the BRISVANE_TEST_MYSQL_* variables");
  }
  p.mysql_port = std::stoi(port);
  return p;
}

TestDatabase::TestDatabase(Schema schema) : TestDatabase(schema, mysql_params()) {}

TestDatabase::TestDatabase(Schema schema, SRunParam server_settings)
    : name_(random_name()), settings_(std::move(server_settings)) {
  settings_.mysql_db = name_;
  try {
    auto server = connect_plain(settings_, "");
    exec_on(server.get(), "CREATE DATABASE `" + name_ + "` DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    if (schema == Schema::Create) {
      auto pool = run_coro(mysql_process::connect_to_mysql(settings_));
      if (!pool) throw std::runtime_error("connect_to_mysql gave no pool for the test database");
      pool_ = *pool;
    } else {
      pool_ = open_pool(pool_options());
    }
  } catch (const std::exception& e) {
    std::cerr << "TestDatabase: " << e.what() << std::endl;
    try {
      auto server = connect_plain(settings_, "");
      exec_on(server.get(), "DROP DATABASE IF EXISTS `" + name_ + "`");
    } catch (const std::exception&) {
    }
    throw;
  }
}

TestDatabase::~TestDatabase() {
  pool_ = db::DbPool();
  try {
    auto server = connect_plain(settings_, "");
    exec_on(server.get(), "DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (const std::exception& e) {
    std::cerr << "TestDatabase: could not drop " << name_ << ": " << e.what() << std::endl;
  }
}

db::PoolOptions TestDatabase::pool_options() const { return mysql_process::database_pool_options(settings_); }

db::DbPool TestDatabase::open_pool(db::PoolOptions options) const {
  return run_coro(db::DbPool::open(std::move(options)));
}

void TestDatabase::exec(const std::string& sql) const {
  auto conn = connect_plain(settings_, name_);
  exec_on(conn.get(), sql);
}

std::vector<std::vector<std::optional<std::string>>> TestDatabase::query_rows(const std::string& sql) const {
  auto conn = connect_plain(settings_, name_);
  MYSQL* m = conn.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("test SQL failed: " + std::string(mysql_error(m)) + " in: " + sql);
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) return rows;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] != nullptr) cells[i].emplace(row[i], lengths[i]);
    }
    rows.push_back(std::move(cells));
  }
  mysql_free_result(res);
  return rows;
}

std::vector<std::vector<std::string>> TestDatabase::query_strings(const std::string& sql) const {
  std::vector<std::vector<std::string>> out;
  for (auto& row : query_rows(sql)) {
    std::vector<std::string> cells;
    for (auto& c : row) cells.push_back(c ? *c : "NULL");
    out.push_back(std::move(cells));
  }
  return out;
}

RawSession::RawSession(const SRunParam& settings, const std::string& database)
    : m_(connect_plain(settings, database).release()) {}

RawSession::~RawSession() { mysql_close(m_); }

void RawSession::exec(const std::string& sql) { exec_on(m_, sql); }

std::vector<std::vector<std::string>> RawSession::query(const std::string& sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("test SQL failed: " + std::string(mysql_error(m_)) + " in: " + sql);
  }
  std::vector<std::vector<std::string>> rows;
  MYSQL_RES* res = mysql_store_result(m_);
  if (res == nullptr) return rows;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::vector<std::string> cells;
    for (unsigned i = 0; i < n; ++i) cells.emplace_back(row[i] != nullptr ? row[i] : "NULL");
    rows.push_back(std::move(cells));
  }
  mysql_free_result(res);
  return rows;
}

std::uint64_t RawSession::id() const { return mysql_thread_id(m_); }

std::unique_ptr<RawSession> TestDatabase::session() const { return std::make_unique<RawSession>(settings_, name_); }

}  // namespace brisvane::test
