// One Connector/C connection with its prepared-statement cache. Statements run with the client's
// non-blocking calls on the awaiting coroutine's own executor (an io_context, a strand or a thread
// pool): the coroutine suspends while the socket is not ready and no thread is blocked meanwhile.
// A call whose answers are there as soon as they are read ends without suspending; its caller then
// yields (yield_to_executor) before it goes on, so other handlers of the thread are not held back.
// Opening a connection blocks (name lookup, handshake): call open_blocking on the DB thread pool.
// A connection is used by one holder at a time; it may move to another thread between statements.
#pragma once

#include "mysql_process/db.h"
#include "mysql_process/impl/batch_text.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_bind;
struct st_mysql_res;

namespace brisvane::db::impl {

using Clock = std::chrono::steady_clock;

struct Lent;
class IoWait;

class Connection {
 public:
  // Connects and sets up the session (utf8mb4, UTC, strict sql_mode). Blocks. Throws DbError.
  static std::unique_ptr<Connection> open_blocking(const PoolOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Throws DbError; a lost connection marks it broken. `sql` and `params` must stay alive until
  // the statement has ended.
  net::awaitable<QueryResult> run(const std::string& sql, const Params& params);
  // The statements of a batch in as few round trips as the packet limit lets (see Lease::batch),
  // `before_trip` called before each one. Throws DbError(Mapping) before sending; a refusal or a lost
  // connection (which marks it broken) is returned. `statements` must stay alive until the batch has
  // ended.
  net::awaitable<BatchResult> run_batch(const std::vector<BatchStatement>& statements,
                                        const std::function<void()>& before_trip = {});
  // Plain text statement without parameters or result (transaction control): one of the pool's own
  // texts, never one with outside text in it.
  net::awaitable<void> run_text(const char* sql);
  // False (and broken) when the server does not answer.
  net::awaitable<bool> ping();
  // Looks at the socket of a connection between statements without waiting (one poll): a socket
  // that the server has closed or reset marks it broken; input that nobody asked for (what a server
  // sends before it closes, or a TLS record) asks for a ping first. Returns whether the connection
  // needs either before its next statement.
  bool check_idle_socket();
  bool wants_ping() const { return wants_ping_; }

  // Whether the last call waited on its executor for the socket or its time-out.
  bool waited() const { return waited_; }
  // Broken: lost, or left in the middle of a call (its coroutine was destroyed while suspended).
  bool is_broken() const { return broken_ || busy_; }
  // The execution context of the last call, whose reactor may still have the socket registered.
  // Written by the holder; read by the pool while the connection is idle.
  const net::execution_context* last_context() const { return last_context_; }
  std::uint64_t server_id() const { return server_id_; }
  // The most one packet to the server may hold: the session's max_allowed_packet, read when it opened.
  std::size_t packet_limit() const { return packet_limit_; }
  Clock::time_point created() const { return created_; }
  // The last word to the server (a statement or a ping): the server's idle limit counts from there.
  Clock::time_point last_used() const { return last_used_; }
  // When the connection last went back to the pool: the start of its idle spell, which a ping of
  // the pool's does not end.
  Clock::time_point idle_since() const { return idle_since_; }
  // The connection goes back to the pool.
  void touch() { last_used_ = idle_since_ = Clock::now(); }
  bool in_transaction = false;

 private:
  explicit Connection(st_mysql* handle, std::size_t cache_size);
  struct Cached {
    st_mysql_stmt* stmt;
    std::list<std::string>::iterator lru;
  };
  // Bind buffers reused from statement to statement.
  struct Scratch {
    std::vector<st_mysql_bind> binds;
    std::vector<unsigned long> lengths;
    std::vector<char> is_null;
    std::vector<char> errors;
    std::vector<std::vector<char>> buffers;
  };
  void forget(const std::string& sql);
  // The socket registered on `ex` for the waits of one call (impl/lending.cpp).
  Lent& lend(const net::any_io_executor& ex);
  // Binds the parameters and runs the prepared statement. Its rows, if it yields any, are then
  // stored on the client for fetch_rows; returns whether it yields rows. Throws DbError.
  net::awaitable<bool> execute_statement(st_mysql_stmt* stmt, const std::string& sql, const Params& params,
                                         bool cached, IoWait& wait);
  // Reads the stored rows into `result` and frees them. Throws DbError.
  void fetch_rows(st_mysql_stmt* stmt, const std::string& sql, bool cached, QueryResult& result);
  // False on a client error, left in the statement.
  bool read_rows(st_mysql_stmt* stmt, st_mysql_res* meta, QueryResult& result);
  // A batch's round trips (batch.cpp): one statement alone, prepared; a text query and its answers
  // (read in order, the rest drained, a group's refusal placed); each appends to `out`.
  net::awaitable<void> run_alone(const BatchStatement& statement, const Trip& trip, BatchResult& out);
  net::awaitable<void> run_trip(const std::vector<BatchStatement>& statements, const Trip& trip,
                                const TextForm& form, BatchResult& out);
  // The group whose compound statement the server refused, if it was one.
  net::awaitable<const Answer*> read_answers(const std::vector<Answer>& answers, IoWait& wait, BatchResult& out);
  net::awaitable<void> drain_results(IoWait& wait);
  net::awaitable<void> place_group_refusal(const Answer& group, BatchResult& out);
  // Reads the result of a batch's statement that the server has answered into `result`. Returns
  // the connection's error (a lost connection marks it broken) when it could not be read.
  net::awaitable<std::optional<DbError>> store_batch_result(QueryResult& result, IoWait& wait);
  // Runs one non-blocking Connector/C call to its end (impl/io_wait.h).
  template <class Start, class Cont>
  net::awaitable<void> drive(IoWait& wait, Start start, Cont cont);
  // Moves to the batch's next result: mysql_next_result's answer (0 one more, -1 none, >0 an error).
  net::awaitable<int> next_result(IoWait& wait);
  // The connection's last error; a lost connection marks it broken.
  DbError connection_error(bool unsent = false);
  [[noreturn]] void fail_connection(const std::string& context);
  // The statement's error (the connection's when the statement has none); a lost connection marks
  // it broken.
  DbError statement_error(st_mysql_stmt* stmt);
  [[noreturn]] void fail_statement(st_mysql_stmt* stmt, const std::string& sql, bool cached);

  st_mysql* handle_;
  std::size_t cache_size_;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;  // most recent first
  Scratch params_;
  Scratch results_;
  Lent* lent_ = nullptr;  // guarded by a mutex of its own (see connection.cpp)
  std::atomic<const net::execution_context*> lent_context_{nullptr};  // the context of lent_
  const net::execution_context* last_context_ = nullptr;
  bool broken_ = false;
  bool busy_ = false;
  bool waited_ = false;
  bool wants_ping_ = false;
  std::uint64_t server_id_ = 0;
  std::size_t packet_limit_ = 0;
  Clock::time_point created_;
  Clock::time_point last_used_;
  Clock::time_point idle_since_;
};

// Lets the executor run the handlers queued ahead before the awaiting coroutine goes on.
net::awaitable<void> yield_to_executor();

// Error kind of a Connector/C or server error number and its text.
DbErrorKind classify_error(unsigned code, const std::string& text);
// Whether the error number means that the connection can no longer be used.
bool is_connection_lost(unsigned code);

}  // namespace brisvane::db::impl
