// A connection's batches: their round trips, each one text query (or a statement alone, prepared), and
// their results read in order.
#include "mysql_process/impl/batch_text.h"
#include "mysql_process/impl/connection.h"
#include "mysql_process/impl/io_wait.h"
#include "mysql_process/impl/lending.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::db::impl {

namespace {

// The server's text for ER_NET_PACKET_TOO_LARGE, where the client saw only the connection closed.
constexpr const char* TOO_LARGE_TEXT = "Got a packet bigger than 'max_allowed_packet' bytes";

// The server takes compound statements outside stored programs (MariaDB 10.1.1 and later).
bool takes_compound_statements(MYSQL* handle) {
  return mariadb_connection(handle) && mysql_get_server_version(handle) >= 100101;
}

}  // namespace

net::awaitable<BatchResult> Connection::run_batch(const std::vector<BatchStatement>& statements,
                                                  const std::function<void()>& before_trip) {
  BatchResult out;
  if (statements.empty()) co_return out;
  unsigned server_status = 0;
  mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &server_status);
  const TextForm form{(server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0, takes_compound_statements(handle_),
                      packet_limit_};
  const std::vector<Trip> trips = plan_batch(statements, form);
  for (const Trip& trip : trips) {
    if (before_trip) {
      try {
        before_trip();
      } catch (const DbError& e) {
        out.error = e;
        break;
      }
    }
    if (is_broken()) {
      out.error = DbError::lost(DbErrorKind::Io, CR_SERVER_GONE_ERROR, "MySQL server has gone away", true);
      break;
    }
    if (trip.alone) {
      co_await run_alone(statements[trip.from], trip, out);
    } else {
      co_await run_trip(statements, trip, form, out);
    }
    if (out.error) break;
  }
  // A batch may open a transaction of its own: the lease then rolls it back as it does one it began.
  if (!broken_ && mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &server_status) == 0 &&
      (server_status & SERVER_STATUS_IN_TRANS) != 0) {
    in_transaction = true;
  }
  co_return out;
}

net::awaitable<void> Connection::run_alone(const BatchStatement& statement, const Trip& trip, BatchResult& out) {
  try {
    QueryResult result = co_await run(statement.sql, statement.params);
    out.done.push_back(std::move(result));
  } catch (const DbError& e) {
    // The server closes the connection on a packet larger than it takes (the statement's error marked
    // the connection broken), and the client may see only that: the statement went alone, so the
    // refusal is its own whichever way it shows.
    if (e.code() == ER_NET_PACKET_TOO_LARGE || (trip.oversized && e.is_connection_lost())) {
      out.error = DbError::too_large(e.code() == ER_NET_PACKET_TOO_LARGE ? e.what() : TOO_LARGE_TEXT);
    } else {
      out.error = e;
    }
  }
}

net::awaitable<void> Connection::run_trip(const std::vector<BatchStatement>& statements, const Trip& trip,
                                          const TextForm& form, BatchResult& out) {
  std::vector<Answer> answers;
  const std::string text = trip_text(statements, trip, form, answers);
  const std::size_t start = out.done.size();
  last_used_ = Clock::now();
  waited_ = false;
  IoWait wait(lend(co_await net::this_coro::executor), handle_, waited_);
  int rc = 0;
  co_await drive(
      wait, [&] { return mysql_real_query_start(&rc, handle_, text.data(), text.size()); },
      [&](int ready) { return mysql_real_query_cont(&rc, handle_, ready); });
  if (rc != 0) {
    // The client reports a failed write as the server gone (a failed read as lost, 2013): the server
    // has at most part of the query's packet, which it never runs.
    out.error = connection_error(mysql_errno(handle_) == CR_SERVER_GONE_ERROR);
  }
  const Answer* refused_group = out.error ? nullptr : co_await read_answers(answers, wait, out);
  co_await drain_results(wait);
  if (refused_group != nullptr) co_await place_group_refusal(*refused_group, out);
  if (out.error && out.error->code() == ER_NET_PACKET_TOO_LARGE && !out.error->is_connection_lost()) {
    // The server refused the trip's packet whole, which the plan kept within its limit: the refusal
    // is no statement's, none of the trip ran, and the server closed the connection.
    out.error = DbError::lost(DbErrorKind::Io, ER_NET_PACKET_TOO_LARGE, out.error->what(), true);
  }
  if (!out.error && out.done.size() - start != trip.to - trip.from) {
    out.error = DbError(DbErrorKind::Mapping, 0,
                        fmt::format("round trip of {} statements answered with {} results", trip.to - trip.from,
                                    out.done.size() - start));
  }
}

net::awaitable<const Answer*> Connection::read_answers(const std::vector<Answer>& answers, IoWait& wait,
                                                       BatchResult& out) {
  // The result of each statement answered; the server answers none after the one it refuses.
  const Answer* refused_group = nullptr;  // the group whose compound statement the server refused
  for (std::size_t a = 0; !out.error; ++a) {
    QueryResult result;
    auto failure = co_await store_batch_result(result, wait);
    if (failure) {
      out.error = std::move(failure);
      break;
    }
    // An answer beyond those asked for (a statement with results of its own) counts as a statement's.
    const Answer::Of of = a < answers.size() ? answers[a].of : Answer::Of::statement;
    if (of == Answer::Of::statement) out.done.push_back(std::move(result));
    if (of == Answer::Of::group) out.done.resize(out.done.size() + answers[a].count);
    if (!mysql_more_results(handle_)) break;
    const int rc = co_await next_result(wait);
    if (rc > 0) {
      // The next statement's refusal (or the connection lost on the way to it).
      out.error = connection_error();
      if (a + 1 < answers.size() && answers[a + 1].of == Answer::Of::group && !out.error->is_connection_lost()) {
        refused_group = &answers[a + 1];
      }
    }
    if (rc < 0) break;
  }
  co_return refused_group;
}

net::awaitable<void> Connection::drain_results(IoWait& wait) {
  // Whatever is left unread (the client would refuse the next statement until it is): freed.
  while (!broken_ && mysql_more_results(handle_)) {
    const int rc = co_await next_result(wait);
    if (rc != 0) {
      if (rc > 0) (void)connection_error();
      break;
    }
    QueryResult ignored;
    (void)co_await store_batch_result(ignored, wait);
  }
}

net::awaitable<void> Connection::place_group_refusal(const Answer& group, BatchResult& out) {
  // Which of the group's statements the server refused: those before it ran.
  const std::vector<BatchStatement> ask{{GROUP_FAILED, {}}};
  BatchResult place = co_await run_batch(ask);
  if (place.error) {
    // The refusal stands unplaced: some of the group's statements may have run, so the batch ends as
    // lost, with the group's start as what is known answered.
    const DbError& e = *place.error;
    broken_ = true;
    out.error = DbError::lost(e.kind(), e.code(), e.what(), false);
    co_return;
  }
  if (!place.done[0].rows.empty() && place.done[0].rows.front().raw(0)) {
    long long at = 0;
    const std::string& cell = *place.done[0].rows.front().raw(0);
    std::from_chars(cell.data(), cell.data() + cell.size(), at);
    // 0: the compound statement was refused before its first statement ran.
    if (at > 1 && static_cast<std::size_t>(at) <= group.count) out.done.resize(out.done.size() + at - 1);
  }
}

net::awaitable<int> Connection::next_result(IoWait& wait) {
  int rc = 0;
  co_await drive(
      wait, [&] { return mysql_next_result_start(&rc, handle_); },
      [&](int ready) { return mysql_next_result_cont(&rc, handle_, ready); });
  co_return rc;
}

net::awaitable<std::optional<DbError>> Connection::store_batch_result(QueryResult& result, IoWait& wait) {
  MYSQL_RES* res = nullptr;
  co_await drive(
      wait, [&] { return mysql_store_result_start(&res, handle_); },
      [&](int ready) { return mysql_store_result_cont(&res, handle_, ready); });
  if (res == nullptr) {
    if (mysql_field_count(handle_) != 0) co_return connection_error();
    result.affected_rows = mysql_affected_rows(handle_);
    result.last_insert_id = mysql_insert_id(handle_);
    co_return std::nullopt;
  }
  // The rows are stored: reading and freeing them does no I/O.
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  result.columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
  result.rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] != nullptr) cells[i].emplace(row[i], lengths[i]);
    }
    result.rows.emplace_back(std::move(cells));
  }
  result.affected_rows = mysql_num_rows(res);
  mysql_free_result(res);
  co_return std::nullopt;
}

net::awaitable<void> Connection::run_text(const char* sql) {
  // Nothing goes out on a connection known lost (a COMMIT written into it would end unknown).
  if (is_broken()) throw DbError::lost(DbErrorKind::Io, CR_SERVER_GONE_ERROR, "MySQL server has gone away", true);
  last_used_ = Clock::now();
  waited_ = false;
  IoWait wait(lend(co_await net::this_coro::executor), handle_, waited_);
  int rc = 0;
  co_await drive(
      wait, [&] { return mysql_real_query_start(&rc, handle_, sql, std::strlen(sql)); },
      [&](int ready) { return mysql_real_query_cont(&rc, handle_, ready); });
  if (rc != 0) fail_connection("statement failed");
  MYSQL_RES* res = nullptr;
  co_await drive(
      wait, [&] { return mysql_store_result_start(&res, handle_); },
      [&](int ready) { return mysql_store_result_cont(&res, handle_, ready); });
  if (res != nullptr) mysql_free_result(res);
}

net::awaitable<bool> Connection::ping() {
  if (is_broken()) co_return false;
  last_used_ = Clock::now();
  waited_ = false;
  IoWait wait(lend(co_await net::this_coro::executor), handle_, waited_);
  int rc = 0;
  co_await drive(
      wait, [&] { return mysql_ping_start(&rc, handle_); },
      [&](int ready) { return mysql_ping_cont(&rc, handle_, ready); });
  if (rc != 0) broken_ = true;
  wants_ping_ = false;
  co_return !broken_;
}

bool Connection::check_idle_socket() {
  if (is_broken()) return true;
  pollfd p{static_cast<int>(mysql_get_socket(handle_)), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    broken_ = true;
    return true;
  }
  if ((p.revents & POLLIN) != 0) wants_ping_ = true;
  return wants_ping_;
}

}  // namespace brisvane::db::impl
