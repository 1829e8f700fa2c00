// The MySQL connection pool of the process and its statement interface.
// Every statement is prepared with `?` placeholders and bound in order; it runs on the awaiting
// coroutine's own executor without blocking it (only opening a connection uses the DB thread pool).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisvane::db {

namespace net = boost::asio;

// A bound parameter. Texts are sent as texts.
using Param = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, double, std::string>;
using Params = std::vector<Param>;

enum class DbErrorKind { Auth, Database, Timeout, Io, Mapping };

class DbError : public std::runtime_error {
 public:
  DbError(DbErrorKind kind, unsigned code, const std::string& what)
      : std::runtime_error(what), kind_(kind), code_(code) {}
  // The error of a statement that never reached the server (see is_unsent).
  static DbError unsent(DbErrorKind kind, unsigned code, const std::string& what) {
    DbError error(kind, code, what);
    error.unsent_ = true;
    return error;
  }
  // The error of a statement whose connection was lost or timed out on the way (see is_connection_lost);
  // `unsent` when the statement itself had not been sent yet.
  static DbError lost(DbErrorKind kind, unsigned code, const std::string& what, bool unsent = false) {
    DbError error(kind, code, what);
    error.lost_ = true;
    error.unsent_ = unsent;
    return error;
  }
  // The server refused a statement that went alone for its size: its packet passes the session's
  // max_allowed_packet (1153, or the connection closed that follows it). It never ran and never can on
  // that server, and the server closed the connection (is_connection_lost; not unsent: what went
  // before it on the connection did reach the server).
  static DbError too_large(const std::string& what) {
    DbError error(DbErrorKind::Database, TOO_LARGE_CODE, what);
    error.lost_ = true;
    error.too_large_ = true;
    return error;
  }
  static constexpr unsigned TOO_LARGE_CODE = 1153;  // ER_NET_PACKET_TOO_LARGE
  DbErrorKind kind() const { return kind_; }
  unsigned code() const { return code_; }  // server or client error number, 0 when none
  // No free connection within the pool's acquire timeout (no error number of its own).
  bool is_acquire_timeout() const { return kind_ == DbErrorKind::Timeout && code_ == 0; }
  // The statement never reached the server: no connection within the acquire timeout, none could be
  // opened, or the connection was found gone before the statement was executed (an idle connection
  // closed by the server, a prepare that lost the connection). Running it again cannot run it twice.
  // False for everything that came after the statement was sent: its outcome is unknown.
  bool is_unsent() const { return unsent_; }
  // The connection was lost (or its read or write timed out) and is closed: no answer came. What a
  // transaction had done before its COMMIT was sent is rolled back by the server; a statement outside
  // one, or a COMMIT, may or may not have taken effect. A refusal by the server is never lost.
  bool is_connection_lost() const { return lost_; }
  bool is_too_large() const { return too_large_; }

 private:
  DbErrorKind kind_;
  unsigned code_;
  bool unsent_ = false;
  bool lost_ = false;
  bool too_large_ = false;
};

// One result row. Cells hold the column text as the server sends it (NULL as nullopt);
// TIMESTAMP/DATETIME cells are "YYYY-MM-DD HH:MM:SS[.ffffff]" in UTC.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  bool is_null(std::size_t i) const { return !cells_.at(i).has_value(); }
  const std::optional<std::string>& raw(std::size_t i) const { return cells_.at(i); }

  // Typed access: T is one of std::string, bool, std::int32_t, std::int64_t, std::uint32_t,
  // std::uint64_t, double. get() throws DbError(Mapping) on NULL or a text that does not read as T.
  template <class T>
  T get(std::size_t i) const;
  template <class T>
  std::optional<T> opt(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return get<T>(i);
  }
  // A TIMESTAMP/DATETIME cell as UTC time point (nullopt for NULL).
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> time(std::size_t i) const;

 private:
  std::vector<std::optional<std::string>> cells_;
};

// Reads "YYYY-MM-DD HH:MM:SS[.ffffff]" (or a bare date) as a UTC time; nullopt when it does not read.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_utc_time(std::string_view text);
// The text form of a UTC time for a TIMESTAMP parameter ("YYYY-MM-DD HH:MM:SS[.ffffff]").
std::string format_utc_time(std::chrono::sys_time<std::chrono::microseconds> time);

template <>
std::string Row::get<std::string>(std::size_t i) const;
template <>
bool Row::get<bool>(std::size_t i) const;
template <>
std::int32_t Row::get<std::int32_t>(std::size_t i) const;
template <>
std::int64_t Row::get<std::int64_t>(std::size_t i) const;
template <>
std::uint32_t Row::get<std::uint32_t>(std::size_t i) const;
template <>
std::uint64_t Row::get<std::uint64_t>(std::size_t i) const;
template <>
double Row::get<double>(std::size_t i) const;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
};

// One statement of a batch: SQL with `?` placeholders and its parameters. `grouped`: a statement that
// returns no rows, which goes to the server with the grouped ones next to it as one compound statement
// where the server takes one (MariaDB) and they are at least four: each is still a statement of its
// own, which the server undoes alone when it refuses it and after which it runs none of the batch,
// and the batch ends as it would had they gone one by one; but the server answers the group once, not
// each statement, so the group costs one answer's trip, and a grouped statement's result holds no
// counts (affected rows, insert id). Elsewhere they go one by one.
struct BatchStatement {
  std::string sql;
  Params params;
  bool grouped = false;
};

// How a batch ended: the results of the statements the server answered, in order, and the error that
// ended it early, if any: the server's refusal of statement done.size() (the server runs none after
// it; is_too_large() when it went alone and its packet passed the limit, which also closes the
// connection), a connection lost on the way (is_connection_lost(); statement done.size() and those
// after it may or may not have run; unsent when none of them went out), or what the caller's
// before_trip threw.
struct BatchResult {
  std::vector<QueryResult> done;
  std::optional<DbError> error;
};

struct PoolOptions {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: no default database (the server pool)
  std::chrono::milliseconds acquire_timeout{3000};
  // A connection is replaced once it is this old (one kept idle too, by the pool's keeper). Zero: after
  // each use; one that nobody has used since it was opened is kept.
  std::chrono::seconds max_lifetime{1800};
  // An idle connection beyond min_connections is closed after this long unused.
  std::chrono::seconds idle_timeout{600};
  unsigned max_connections = 10;
  unsigned min_connections = 5;
  std::chrono::seconds connect_timeout{3};
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  // The session's innodb_lock_wait_timeout: a statement waiting longer for a row lock ends with 1205,
  // well before the read timeout would take it for a lost connection.
  std::chrono::seconds lock_wait_timeout{5};
  // The session's wait_timeout: the server ends a session idle for this long, and with it a
  // transaction that a lost client left open (and the locks it holds).
  std::chrono::seconds idle_session_timeout{60};
  // The longest the pool leaves a connection it keeps idle without a word to the server, so that
  // the server never ends one for idle_session_timeout: every half of this, the pool's keeper pings
  // the idle connections silent for at least that half (and closes or replaces those past
  // idle_timeout or max_lifetime). Zero: a third of idle_session_timeout.
  std::chrono::milliseconds keepalive_interval{0};
  // A connection silent for longer than this (no statement, no ping) is pinged before it is handed out.
  std::chrono::milliseconds ping_after_idle{1000};
  // Prepared statements kept per connection.
  std::size_t statement_cache_size = 128;
};

struct PoolStats {
  unsigned open = 0;     // connections open or being opened
  unsigned idle = 0;     // connections waiting in the pool (not those the keeper is pinging)
  std::size_t waiting = 0;  // callers waiting for a connection
};

class PoolImpl;
class Lease;

// A shared handle: copies reach the same pool.
class DbPool {
 public:
  DbPool() = default;
  explicit DbPool(std::shared_ptr<PoolImpl> impl) : impl_(std::move(impl)) {}

  // Opens the pool (min_connections connected at once). Throws DbError when the first connection fails.
  static net::awaitable<DbPool> open(PoolOptions options);

  net::awaitable<QueryResult> query(std::string sql, Params params = {}) const;
  // Returns the affected-row count.
  net::awaitable<std::uint64_t> execute(std::string sql, Params params = {}) const;
  // Borrows one connection for several statements (transactions); it returns to the pool
  // when the lease is destroyed (rolled back if a transaction is still open).
  net::awaitable<Lease> acquire() const;

  PoolStats stats() const;
  // The options the pool was opened with (an unopened handle: the defaults).
  const PoolOptions& options() const;

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<PoolImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<PoolImpl> impl_;
};

class LeaseImpl;

class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<LeaseImpl> impl) : impl_(std::move(impl)) {}
  net::awaitable<QueryResult> query(std::string sql, Params params = {});
  net::awaitable<std::uint64_t> execute(std::string sql, Params params = {});
  // Sends the statements as text queries, as few round trips as the connection's packet limit lets
  // (each query stays within it), and reads their results in order. The parameters go into the text
  // as literals (texts as utf8mb4 hex literals, doubles as DOUBLE literals); each statement is one
  // statement, with no `;` of its own and no executable comment (`/*!`, `/*M!`). A statement whose
  // text would be long (16 KiB) or alone pass the limit, or with a text parameter that is not UTF-8,
  // goes alone as a prepared statement, its parameters bound. A refusal or a lost connection is returned in the
  // result, never thrown; a statement that cannot be bound (a count of parameters other than its
  // placeholders, a non-finite double, an unterminated quote or comment) throws DbError(Mapping)
  // before anything is sent. `before_trip`, when given, is called before each round trip: a DbError
  // it throws ends the batch there, as the result's error. An empty batch sends nothing.
  // Multi-statement text queries are open on every pool connection for batches alone: no text query
  // of the pool may carry outside text except as a batch's literals.
  net::awaitable<BatchResult> batch(std::vector<BatchStatement> statements,
                                    std::function<void()> before_trip = {});
  net::awaitable<void> begin();
  net::awaitable<void> commit();
  net::awaitable<void> rollback();
  // Marks where the open transaction stands now (one mark per lease: a second call moves it).
  net::awaitable<void> savepoint();
  // Undoes what the open transaction did after its savepoint and keeps the mark; the transaction stays
  // open, and row locks it took since may stay held until it ends. Throws DbError (1305) when the
  // transaction has no savepoint.
  net::awaitable<void> rollback_to_savepoint();
  // The server's id of the borrowed connection.
  std::uint64_t connection_id() const;

 private:
  std::shared_ptr<LeaseImpl> impl_;
};

}  // namespace brisvane::db

namespace brisvane {
using db::DbPool;
}
