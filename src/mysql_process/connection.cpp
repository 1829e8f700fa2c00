#include "mysql_process/impl/connection.h"
#include "mysql_process/impl/io_wait.h"
#include "mysql_process/impl/lending.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <poll.h>

namespace brisvane::db::impl {

namespace {

// STRICT_ALL_TABLES: an overlong or out-of-range value is an error, never silently cut.
// explicit_defaults_for_timestamp: a TIMESTAMP column gets exactly the default its definition names.
// The lock wait and the idle limit: see PoolOptions.
std::string session_setup(const PoolOptions& options) {
  return fmt::format(
      "SET time_zone = '+00:00', "
      "sql_mode = 'STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
      "NO_ENGINE_SUBSTITUTION', "
      "explicit_defaults_for_timestamp = ON, innodb_lock_wait_timeout = {}, wait_timeout = {}",
      std::max<long long>(1, options.lock_wait_timeout.count()),
      std::max<long long>(1, options.idle_session_timeout.count()));
}

// A check and its write in one transaction serialise through the gap locks of the check's locking
// read, which a server set to READ COMMITTED would not take.
constexpr const char* ISOLATION_SETUP = "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ";

// Server errors that end the connection: the client sees its connection lost, not a refusal.
bool is_server_disconnect(unsigned code) {
  switch (code) {
    case 4031:  // the server closed the connection after its inactivity timeout
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NEW_ABORTING_CONNECTION:
      return true;
    default:
      return false;
  }
}

bool starts_with_word(const std::string& sql, std::string_view word) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  if (sql.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  }
  return true;
}

// Data statements are prepared once per connection; schema statements are prepared, run and closed.
bool is_cacheable(const std::string& sql) {
  for (std::string_view w : {"SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "WITH"}) {
    if (starts_with_word(sql, w)) return true;
  }
  return false;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }


}  // namespace


net::awaitable<void> yield_to_executor() {
  auto ex = co_await net::this_coro::executor;
  co_await net::post(ex, net::use_awaitable);
}

DbErrorKind classify_error(unsigned code, const std::string& text) {
  if (code == ER_ACCESS_DENIED_ERROR || contains(text, "Access denied")) return DbErrorKind::Auth;
  bool client = (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= 5000 && code < 6000);
  if (!client && code != 0 && !is_server_disconnect(code)) return DbErrorKind::Database;
  if (contains(text, "timed out") || contains(text, "timeout") || contains(text, "Timeout") ||
      contains(text, "(110)")) {
    return DbErrorKind::Timeout;
  }
  return DbErrorKind::Io;
}

bool is_connection_lost(unsigned code) {
  switch (code) {
    // Errors of the statement interface itself leave the connection usable.
    case CR_PARAMS_NOT_BOUND:
    case CR_INVALID_PARAMETER_NO:
    case CR_INVALID_BUFFER_USE:
    case CR_UNSUPPORTED_PARAM_TYPE:
    case CR_NO_PREPARE_STMT:
    case CR_NO_DATA:
    case CR_NO_STMT_METADATA:
    case CR_NOT_IMPLEMENTED:
    case CR_STMT_CLOSED:
    case CR_NEW_STMT_METADATA:
      return false;
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case CR_ERR_NET_UNCOMPRESS:
      return true;
    default:
      return is_server_disconnect(code) || (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR);
  }
}


// The session's max_allowed_packet. Blocks; throws DbError (unsent: nothing of the pool's callers has
// gone out on the connection yet).
static std::size_t read_packet_limit_blocking(MYSQL* m) {
  constexpr std::string_view ASK = "SELECT @@max_allowed_packet";
  MYSQL_RES* res = mysql_real_query(m, ASK.data(), ASK.size()) == 0 ? mysql_store_result(m) : nullptr;
  std::size_t limit = 0;
  if (res != nullptr) {
    if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      std::from_chars(row[0], row[0] + lengths[0], limit);
    }
    mysql_free_result(res);
  }
  if (limit == 0) {
    const unsigned code = mysql_errno(m);
    const std::string text = code != 0 ? mysql_error(m) : std::string("the session's max_allowed_packet did not read");
    throw DbError::unsent(classify_error(code, text), code, text);
  }
  return limit;
}

std::unique_ptr<Connection> Connection::open_blocking(const PoolOptions& options) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) throw DbError(DbErrorKind::Io, CR_OUT_OF_MEMORY, "MySQL client out of memory");
  unsigned connect_timeout = static_cast<unsigned>(options.connect_timeout.count());
  unsigned read_timeout = static_cast<unsigned>(options.read_timeout.count());
  unsigned write_timeout = static_cast<unsigned>(options.write_timeout.count());
  my_bool reconnect = 0;  // a lost connection is dropped by the pool, never silently renewed mid-session
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);  // the statements; connecting below still blocks
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string setup = session_setup(options);
  mysql_optionsv(m, MYSQL_INIT_COMMAND, setup.c_str());
  mysql_optionsv(m, MYSQL_INIT_COMMAND, ISOLATION_SETUP);
  // CLIENT_MULTI_STATEMENTS (below) lets a batch send its statements in one text query; a prepared
  // statement still takes exactly one. The only text queries are a batch's, whose statements are
  // checked to be one each with their parameters as literals, and the pool's own fixed texts.
  // Host, user, password and database travel as separate arguments: no URL, no escaping.
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  if (mysql_real_connect(m, options.host.c_str(), options.user.c_str(), options.password.c_str(), database,
                         options.port, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    unsigned code = mysql_errno(m);
    std::string text = mysql_error(m);
    mysql_close(m);
    throw DbError::unsent(classify_error(code, text), code, text);
  }
  auto conn = std::unique_ptr<Connection>(new Connection(m, std::max<std::size_t>(1, options.statement_cache_size)));
  conn->packet_limit_ = read_packet_limit_blocking(m);
  return conn;
}

Connection::Connection(st_mysql* handle, std::size_t cache_size)
    : handle_(handle), cache_size_(cache_size), created_(Clock::now()), last_used_(created_), idle_since_(created_) {
  server_id_ = mysql_thread_id(handle_);
}

Connection::~Connection() {
  give_up_lent(lent_);
  for (auto& [sql, cached] : cache_) mysql_stmt_close(cached.stmt);
  mysql_close(handle_);
}

void Connection::fail_connection(const std::string& context) {
  unsigned code = mysql_errno(handle_);
  std::string text = mysql_error(handle_);
  if (code == 0) text = context;
  if (is_connection_lost(code)) {
    broken_ = true;
    throw DbError::lost(classify_error(code, text), code, text);
  }
  throw DbError(classify_error(code, text), code, text);
}

DbError Connection::connection_error(bool unsent) {
  unsigned code = mysql_errno(handle_);
  std::string text = code == 0 ? std::string("MySQL client error without a number") : std::string(mysql_error(handle_));
  // The server refused the packet (it never ran the statement) and closes the connection after it.
  if (code == ER_NET_PACKET_TOO_LARGE) broken_ = true;
  if (is_connection_lost(code)) {
    broken_ = true;
    return DbError::lost(classify_error(code, text), code, text, unsent);
  }
  return DbError(classify_error(code, text), code, text);
}

DbError Connection::statement_error(st_mysql_stmt* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  std::string text = mysql_stmt_error(stmt);
  if (code == 0) {
    code = mysql_errno(handle_);
    text = mysql_error(handle_);
  }
  if (code == ER_NET_PACKET_TOO_LARGE) broken_ = true;  // as in connection_error
  if (is_connection_lost(code)) {
    broken_ = true;
    return DbError::lost(classify_error(code, text), code, text);
  }
  return DbError(classify_error(code, text), code, text);
}

void Connection::fail_statement(st_mysql_stmt* stmt, const std::string& sql, bool cached) {
  DbError error = statement_error(stmt);
  // The statement may be left in any state: prepare it afresh next time (an uncached one is
  // closed by its caller).
  if (cached) forget(sql);
  throw error;
}

void Connection::forget(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) return;
  mysql_stmt_close(it->second.stmt);
  lru_.erase(it->second.lru);
  cache_.erase(it);
}

namespace {

void bind_params(const Params& params, std::vector<MYSQL_BIND>& binds, std::vector<unsigned long>& lengths) {
  binds.assign(params.size(), MYSQL_BIND{});
  lengths.assign(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::int64_t*>(&v);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::uint64_t*>(&v);
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<V, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else {
            b.buffer_type = MYSQL_TYPE_STRING;  // texts are sent as texts
            b.buffer = const_cast<char*>(v.data());
            lengths[i] = v.size();
            b.buffer_length = v.size();
            b.length = &lengths[i];
          }
        },
        params[i]);
  }
}

}  // namespace

net::awaitable<QueryResult> Connection::run(const std::string& sql, const Params& params) {
  last_used_ = Clock::now();
  waited_ = false;
  IoWait wait(lend(co_await net::this_coro::executor), handle_, waited_);
  int rc = 0;

  // Data statements are prepared once per connection; schema statements are prepared, run and closed.
  MYSQL_STMT* stmt = nullptr;
  bool cached = false;
  if (auto it = cache_.find(sql); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    stmt = it->second.stmt;
    cached = true;
  } else {
    stmt = mysql_stmt_init(handle_);
    if (stmt == nullptr) fail_connection("MySQL client out of memory");
    co_await drive(
        wait, [&] { return mysql_stmt_prepare_start(&rc, stmt, sql.data(), sql.size()); },
        [&](int ready) { return mysql_stmt_prepare_cont(&rc, stmt, ready); });
    if (rc != 0) {
      unsigned code = mysql_stmt_errno(stmt);
      std::string text = mysql_stmt_error(stmt);
      mysql_stmt_close(stmt);
      if (!is_connection_lost(code)) throw DbError(classify_error(code, text), code, text);
      // Preparing executes nothing: the statement itself has not reached the server.
      broken_ = true;
      throw DbError::lost(classify_error(code, text), code, text, true);
    }
    if (is_cacheable(sql)) {
      if (cache_.size() >= cache_size_) forget(lru_.back());
      lru_.push_front(sql);
      cache_.emplace(sql, Cached{stmt, lru_.begin()});
      cached = true;
    }
  }
  // An uncached statement is closed on every way out (not while a call on it is suspended: a
  // connection left so is broken and closed whole).
  struct CloseUncached {
    Connection& conn;
    MYSQL_STMT* stmt;
    bool cached;
    ~CloseUncached() {
      if (!cached && !conn.busy_) mysql_stmt_close(stmt);
    }
  } closer{*this, stmt, cached};

  QueryResult result;
  const bool has_rows = co_await execute_statement(stmt, sql, params, cached, wait);
  if (!has_rows) {
    result.affected_rows = mysql_stmt_affected_rows(stmt);
    result.last_insert_id = mysql_stmt_insert_id(stmt);
    co_return result;
  }
  fetch_rows(stmt, sql, cached, result);
  co_return result;
}

net::awaitable<bool> Connection::execute_statement(MYSQL_STMT* stmt, const std::string& sql, const Params& params,
                                                   bool cached, IoWait& wait) {
  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    throw DbError(DbErrorKind::Mapping, 0,
                  fmt::format("statement takes {} parameters, {} given: {}", expected, params.size(), sql));
  }
  if (!params.empty()) {
    bind_params(params, params_.binds, params_.lengths);
    if (mysql_stmt_bind_param(stmt, params_.binds.data()) != 0) fail_statement(stmt, sql, cached);
  }
  int rc = 0;
  co_await drive(
      wait, [&] { return mysql_stmt_execute_start(&rc, stmt); },
      [&](int ready) { return mysql_stmt_execute_cont(&rc, stmt, ready); });
  if (rc != 0) fail_statement(stmt, sql, cached);
  if (mysql_stmt_field_count(stmt) == 0) co_return false;
  co_await drive(
      wait, [&] { return mysql_stmt_store_result_start(&rc, stmt); },
      [&](int ready) { return mysql_stmt_store_result_cont(&rc, stmt, ready); });
  if (rc != 0) {
    // The error first: freeing the rows clears it; and the statement is closed only after that.
    DbError error = statement_error(stmt);
    mysql_stmt_free_result(stmt);
    if (cached) forget(sql);
    throw error;
  }
  co_return true;
}

void Connection::fetch_rows(MYSQL_STMT* stmt, const std::string& sql, bool cached, QueryResult& result) {
  std::optional<DbError> failure;
  {
    // The rows are stored: freeing them and the metadata does no I/O.
    struct FreeResult {
      MYSQL_STMT* stmt;
      MYSQL_RES* meta;
      ~FreeResult() {
        mysql_stmt_free_result(stmt);
        if (meta != nullptr) mysql_free_result(meta);
      }
    } free_result{stmt, mysql_stmt_result_metadata(stmt)};
    if (free_result.meta == nullptr || !read_rows(stmt, free_result.meta, result)) {
      failure = statement_error(stmt);
    } else {
      result.affected_rows = mysql_stmt_affected_rows(stmt);
    }
  }
  if (failure) {
    if (cached) forget(sql);  // once its rows are freed
    throw *failure;
  }
}

bool Connection::read_rows(MYSQL_STMT* stmt, MYSQL_RES* meta, QueryResult& result) {
  unsigned n = mysql_stmt_field_count(stmt);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  result.columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);

  // Every cell is fetched as text; a longer cell is read again whole with mysql_stmt_fetch_column.
  Scratch& out = results_;
  out.binds.assign(n, MYSQL_BIND{});
  out.lengths.assign(n, 0);
  out.is_null.assign(n, 0);
  out.errors.assign(n, 0);
  if (out.buffers.size() < n) out.buffers.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    auto& buffer = out.buffers[i];
    buffer.resize(std::clamp<unsigned long>(fields[i].length + 1, 32, 256));
    MYSQL_BIND& b = out.binds[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffer.data();
    b.buffer_length = buffer.size();
    b.length = &out.lengths[i];
    b.is_null = &out.is_null[i];
    b.error = &out.errors[i];
  }
  if (mysql_stmt_bind_result(stmt, out.binds.data()) != 0) return false;
  result.rows.reserve(mysql_stmt_num_rows(stmt));
  for (;;) {
    int fetched = mysql_stmt_fetch(stmt);  // from the stored rows: no I/O
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) return false;
    std::vector<std::optional<std::string>> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      if (out.is_null[i]) continue;
      unsigned long len = out.lengths[i];
      const auto& buffer = out.buffers[i];
      if (len <= buffer.size()) {
        cells[i].emplace(buffer.data(), len);
        continue;
      }
      std::string whole(len, '\0');
      unsigned long got = 0;
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = len;
      b.length = &got;
      if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) return false;
      whole.resize(std::min(got, len));
      cells[i] = std::move(whole);
    }
    result.rows.emplace_back(std::move(cells));
  }
  return true;
}

}  // namespace brisvane::db::impl
