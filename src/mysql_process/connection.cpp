#include "mysql_process/impl/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fmt/format.h>

namespace brisvane::db::impl {

namespace {

// STRICT_ALL_TABLES: an overlong or out-of-range value is an error, never silently cut.
// explicit_defaults_for_timestamp: a TIMESTAMP column gets exactly the default its definition names.
constexpr const char* SESSION_SETUP =
    "SET time_zone = '+00:00', "
    "sql_mode = 'STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
    "NO_ENGINE_SUBSTITUTION', "
    "explicit_defaults_for_timestamp = ON";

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

DbErrorKind classify_error(unsigned code, const std::string& text) {
  if (code == ER_ACCESS_DENIED_ERROR || contains(text, "Access denied")) return DbErrorKind::Auth;
  bool client = (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= 5000 && code < 6000);
  if (!client && code != 0) return DbErrorKind::Database;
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
    case 4031:  // the server closed the connection after its inactivity timeout
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NEW_ABORTING_CONNECTION:
      return true;
    default:
      return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
  }
}

std::unique_ptr<Connection> Connection::open_blocking(const PoolOptions& options) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) throw DbError(DbErrorKind::Io, CR_OUT_OF_MEMORY, "MySQL client out of memory");
  unsigned connect_timeout = static_cast<unsigned>(options.connect_timeout.count());
  unsigned read_timeout = static_cast<unsigned>(options.read_timeout.count());
  unsigned write_timeout = static_cast<unsigned>(options.write_timeout.count());
  my_bool reconnect = 0;  // a lost connection is dropped by the pool, never silently renewed mid-session
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, SESSION_SETUP);
  // Host, user, password and database travel as separate arguments: no URL, no escaping.
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  if (mysql_real_connect(m, options.host.c_str(), options.user.c_str(), options.password.c_str(), database,
                         options.port, nullptr, 0) == nullptr) {
    unsigned code = mysql_errno(m);
    std::string text = mysql_error(m);
    mysql_close(m);
    throw DbError(classify_error(code, text), code, text);
  }
  auto conn = std::unique_ptr<Connection>(new Connection(m, std::max<std::size_t>(1, options.statement_cache_size)));
  return conn;
}

Connection::Connection(st_mysql* handle, std::size_t cache_size)
    : handle_(handle), cache_size_(cache_size), created_(Clock::now()), last_used_(created_) {
  server_id_ = mysql_thread_id(handle_);
}

Connection::~Connection() {
  for (auto& [sql, cached] : cache_) mysql_stmt_close(cached.stmt);
  mysql_close(handle_);
}

void Connection::fail_connection(const std::string& context) {
  unsigned code = mysql_errno(handle_);
  std::string text = mysql_error(handle_);
  if (code == 0) text = context;
  if (is_connection_lost(code)) broken_ = true;
  throw DbError(classify_error(code, text), code, text);
}

void Connection::fail_statement(st_mysql_stmt* stmt, const std::string& sql) {
  unsigned code = mysql_stmt_errno(stmt);
  std::string text = mysql_stmt_error(stmt);
  if (code == 0) {
    code = mysql_errno(handle_);
    text = mysql_error(handle_);
  }
  if (is_connection_lost(code)) broken_ = true;
  // The statement may be left in any state: prepare it afresh next time.
  forget(sql);
  throw DbError(classify_error(code, text), code, text);
}

void Connection::forget(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) return;
  mysql_stmt_close(it->second.stmt);
  lru_.erase(it->second.lru);
  cache_.erase(it);
}

st_mysql_stmt* Connection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.stmt;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(handle_);
  if (stmt == nullptr) fail_connection("MySQL client out of memory");
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    unsigned code = mysql_stmt_errno(stmt);
    std::string text = mysql_stmt_error(stmt);
    mysql_stmt_close(stmt);
    if (is_connection_lost(code)) broken_ = true;
    throw DbError(classify_error(code, text), code, text);
  }
  if (!is_cacheable(sql)) return stmt;
  if (cache_.size() >= cache_size_) forget(lru_.back());
  lru_.push_front(sql);
  cache_.emplace(sql, Cached{stmt, lru_.begin()});
  return stmt;
}

QueryResult Connection::run_blocking(const std::string& sql, const Params& params) {
  last_used_ = Clock::now();
  MYSQL_STMT* stmt = prepare(sql);
  bool cached = cache_.contains(sql);
  struct CloseUncached {
    MYSQL_STMT* stmt;
    bool cached;
    ~CloseUncached() {
      if (!cached) mysql_stmt_close(stmt);
    }
  };
  // An uncached statement is closed on every path; fail_statement only forgets cached ones.
  CloseUncached closer{stmt, cached};

  auto fail = [&]() {
    if (!cached) {
      unsigned code = mysql_stmt_errno(stmt);
      std::string text = mysql_stmt_error(stmt);
      if (is_connection_lost(code)) broken_ = true;
      throw DbError(classify_error(code, text), code, text);
    }
    closer.cached = true;  // forget() closes it
    fail_statement(stmt, sql);
  };

  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    throw DbError(DbErrorKind::Mapping, 0,
                  fmt::format("statement takes {} parameters, {} given: {}", expected, params.size(), sql));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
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
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            lengths[i] = v.size();
            b.buffer_length = v.size();
            b.length = &lengths[i];
          }
        },
        params[i]);
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) fail();
  if (mysql_stmt_execute(stmt) != 0) fail();

  QueryResult result;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    if (mysql_stmt_field_count(stmt) != 0) fail();
    result.affected_rows = mysql_stmt_affected_rows(stmt);
    result.last_insert_id = mysql_stmt_insert_id(stmt);
    return result;
  }
  struct FreeMeta {
    MYSQL_RES* meta;
    MYSQL_STMT* stmt;
    ~FreeMeta() {
      mysql_stmt_free_result(stmt);
      mysql_free_result(meta);
    }
  } free_meta{meta, stmt};

  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  result.columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
  if (mysql_stmt_store_result(stmt) != 0) fail();

  // Every cell is fetched as text; a longer cell is read again whole with mysql_stmt_fetch_column.
  std::vector<MYSQL_BIND> out(n);
  std::vector<std::vector<char>> buffers(n);
  std::vector<unsigned long> out_lengths(n);
  std::vector<my_bool> nulls(n);
  std::vector<my_bool> errors(n);
  for (unsigned i = 0; i < n; ++i) {
    buffers[i].resize(std::clamp<unsigned long>(fields[i].length + 1, 32, 256));
    MYSQL_BIND& b = out[i];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers[i].data();
    b.buffer_length = buffers[i].size();
    b.length = &out_lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
  if (n > 0 && mysql_stmt_bind_result(stmt, out.data()) != 0) fail();
  result.rows.reserve(mysql_stmt_num_rows(stmt));
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) fail();
    std::vector<std::optional<std::string>> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      unsigned long len = out_lengths[i];
      if (len <= buffers[i].size()) {
        cells[i].emplace(buffers[i].data(), len);
        continue;
      }
      std::string whole(len, '\0');
      unsigned long got = 0;
      MYSQL_BIND b;
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = len;
      b.length = &got;
      if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) fail();
      whole.resize(std::min(got, len));
      cells[i] = std::move(whole);
    }
    result.rows.emplace_back(std::move(cells));
  }
  result.affected_rows = mysql_stmt_affected_rows(stmt);
  return result;
}

void Connection::run_text_blocking(const std::string& sql) {
  last_used_ = Clock::now();
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) fail_connection("statement failed");
  if (MYSQL_RES* res = mysql_store_result(handle_)) mysql_free_result(res);
}

bool Connection::ping_blocking() {
  if (broken_) return false;
  if (mysql_ping(handle_) != 0) broken_ = true;
  return !broken_;
}

}  // namespace brisvane::db::impl
