// A connection's batches: statements bound into one text query and their results read in order.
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

[[noreturn]] void fail_binding(std::size_t index, const std::string& sql, std::string_view why) {
  throw DbError(DbErrorKind::Mapping, 0, fmt::format("batch statement {}: {}: {}", index, why, sql));
}

// The offsets of the `?` placeholders of one statement: those outside quoted texts, quoted names and
// comments. `backslash_escapes`: a backslash escapes the next character in a quoted text (the session
// is not in NO_BACKSLASH_ESCAPES). Throws DbError(Mapping) for an unterminated quote or comment, or a
// `;` that would end the statement early.
std::vector<std::size_t> find_placeholders(const std::string& sql, bool backslash_escapes, std::size_t index) {
  std::vector<std::size_t> found;
  const std::size_t n = sql.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      bool closed = false;
      for (++i; i < n; ++i) {
        if (sql[i] == '\\' && backslash_escapes && c != '`') {
          ++i;
        } else if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) {
            ++i;  // a doubled quote stands for itself
          } else {
            closed = true;
            ++i;
            break;
          }
        }
      }
      if (!closed) fail_binding(index, sql, "unterminated quote");
    } else if (c == '#' || (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
                            (i + 2 == n || static_cast<unsigned char>(sql[i + 2]) <= ' '))) {
      i = sql.find('\n', i);
      if (i == std::string::npos) i = n;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      if (end == std::string::npos) fail_binding(index, sql, "unterminated comment");
      i = end + 2;
    } else if (c == ';') {
      fail_binding(index, sql, "more than one statement");
    } else {
      if (c == '?') found.push_back(i);
      ++i;
    }
  }
  return found;
}

bool is_word_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// Standard UTF-8 (no overlong forms, surrogates or code points past U+10FFFF), all of which the
// server takes for utf8mb4.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A parameter as a literal that reads as the same value whatever the session's sql_mode: texts as
// hex literals, doubles with an exponent (a DOUBLE literal, not a DECIMAL one), negative numbers in
// parentheses (no `--` comment can form with a `-` before the placeholder).
// A UTF-8 text is a utf8mb4 literal, as a bound text is. Any other text goes as binary: the server
// refuses an introducer's bytes that are not utf8mb4 as it parses the statement (1300), and would
// turn them into `?` in a conversion; as binary they reach a column unchanged, where the server judges
// them as it judges a bound text's (1366 in a utf8mb4 column, stored as they are in a binary one).
void append_literal(std::string& text, const Param& param, std::size_t index, const std::string& sql) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          text += "NULL";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          text += v < 0 ? fmt::format("({})", v) : fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          text += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (!std::isfinite(v)) fail_binding(index, sql, "a double parameter is not finite");
          char buffer[64];
          // Shortest form that reads back as the same double.
          auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific).ptr;
          std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
          if (digits.front() == '-') {
            text += '(';
            text += digits;
            text += ')';
          } else {
            text += digits;
          }
        } else {
          static constexpr char HEX[] = "0123456789ABCDEF";
          text += is_utf8(v) ? "_utf8mb4 X'" : "X'";
          for (char ch : v) {
            auto u = static_cast<unsigned char>(ch);
            text += HEX[u >> 4];
            text += HEX[u & 15];
          }
          text += '\'';
        }
      },
      param);
}

// The text of one statement, its parameters bound, appended to `text`. Throws DbError(Mapping).
void append_statement(std::string& text, const BatchStatement& statement, std::size_t index, bool backslash_escapes) {
  const auto& [sql, params, grouped] = statement;
  const auto marks = find_placeholders(sql, backslash_escapes, index);
  if (marks.size() != params.size()) {
    fail_binding(index, sql, fmt::format("takes {} parameters, {} given", marks.size(), params.size()));
  }
  std::size_t from = 0;
  for (std::size_t k = 0; k < marks.size(); ++k) {
    const std::size_t at = marks[k];
    text.append(sql, from, at - from);
    // Spaces keep a literal apart from a word it touches.
    if (at > 0 && is_word_byte(sql[at - 1])) text += ' ';
    append_literal(text, params[k], index, sql);
    if (at + 1 < sql.size() && is_word_byte(sql[at + 1])) text += ' ';
    from = at + 1;
  }
  text.append(sql, from, std::string::npos);
}

// What the server answers in a batch's text: a statement alone, or a group's two answers (the
// statement that clears the group's failure mark, then the compound statement).
struct Answer {
  enum class Of { statement, group_mark, group } of;
  std::size_t count;  // the statements it answers for
};

// A group's statements run in order, each after it marks its place (1 for the first); a refusal
// leaves that place in GROUP_FAILED and is raised again, as the server raised it. User variables,
// which no column name hides.
constexpr const char* GROUP_MARK_CLEAR = "SET @brisvane_failed = 0";
constexpr const char* GROUP_FAILED = "SELECT @brisvane_failed";
constexpr const char* GROUP_BEGIN =
    "BEGIN NOT ATOMIC DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET @brisvane_failed = @brisvane_at; RESIGNAL; "
    "END; ";

// The fewest grouped statements that go as one compound statement: the server's work to make one
// and the mark's answer cost more than the answers of three statements save.
constexpr std::size_t GROUP_LEAST = 4;

// The statements joined into one text query, their parameters bound, and the answers it asks for;
// `groups`: grouped statements next to one another (GROUP_LEAST or more) go as one compound
// statement. Throws DbError(Mapping).
std::string batch_text(const std::vector<BatchStatement>& statements, bool backslash_escapes, bool groups,
                       std::vector<Answer>& answers) {
  std::string text;
  auto next = [&] {
    // The newline ends a line comment that the statement before may end with.
    if (!text.empty()) text += "\n;";
  };
  for (std::size_t index = 0; index < statements.size();) {
    std::size_t end = index + 1;
    if (groups && statements[index].grouped) {
      while (end < statements.size() && statements[end].grouped) ++end;
    }
    if (end - index < GROUP_LEAST) {
      for (; index < end; ++index) {
        next();
        append_statement(text, statements[index], index, backslash_escapes);
        answers.push_back({Answer::Of::statement, 1});
      }
      continue;
    }
    next();
    text += GROUP_MARK_CLEAR;
    answers.push_back({Answer::Of::group_mark, 0});
    next();
    text += GROUP_BEGIN;
    for (std::size_t k = index; k < end; ++k) {
      text += fmt::format("SET @brisvane_at = {}; ", k - index + 1);
      append_statement(text, statements[k], k, backslash_escapes);
      text += "\n; ";
    }
    text += "END";
    answers.push_back({Answer::Of::group, end - index});
    index = end;
  }
  return text;
}

// The server takes compound statements outside stored programs (MariaDB 10.1.1 and later).
bool takes_compound_statements(MYSQL* handle) {
  return mariadb_connection(handle) && mysql_get_server_version(handle) >= 100101;
}

}  // namespace

net::awaitable<BatchResult> Connection::run_batch(const std::vector<BatchStatement>& statements) {
  BatchResult out;
  if (statements.empty()) co_return out;
  unsigned server_status = 0;
  mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &server_status);
  std::vector<Answer> answers;
  const std::string text = batch_text(statements, (server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0,
                                      takes_compound_statements(handle_), answers);
  if (is_broken()) {
    out.error = DbError::lost(DbErrorKind::Io, CR_SERVER_GONE_ERROR, "MySQL server has gone away", true);
    co_return out;
  }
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
    rc = co_await next_result(wait);
    if (rc > 0) {
      // The next statement's refusal (or the connection lost on the way to it).
      out.error = connection_error();
      if (a + 1 < answers.size() && answers[a + 1].of == Answer::Of::group && !out.error->is_connection_lost()) {
        refused_group = &answers[a + 1];
      }
    }
    if (rc < 0) break;
  }
  // Whatever is left unread (the client would refuse the next statement until it is): freed.
  while (!broken_ && mysql_more_results(handle_)) {
    rc = co_await next_result(wait);
    if (rc != 0) {
      if (rc > 0) (void)connection_error();
      break;
    }
    QueryResult ignored;
    (void)co_await store_batch_result(ignored, wait);
  }
  if (refused_group != nullptr) {
    // Which of the group's statements the server refused: those before it ran.
    const std::vector<BatchStatement> ask{{GROUP_FAILED, {}}};
    BatchResult place = co_await run_batch(ask);
    if (place.error) {
      // The refusal stands unplaced: reported as the connection's error, the group's outcome unknown.
      out.error = std::move(place.error);
    } else if (!place.done[0].rows.empty() && place.done[0].rows.front().raw(0)) {
      long long at = 0;
      const std::string& cell = *place.done[0].rows.front().raw(0);
      std::from_chars(cell.data(), cell.data() + cell.size(), at);
      // 0: the compound statement was refused before its first statement ran.
      if (at > 1 && static_cast<std::size_t>(at) <= refused_group->count) out.done.resize(out.done.size() + at - 1);
    }
  }
  if (!out.error && out.done.size() != statements.size()) {
    out.error = DbError(DbErrorKind::Mapping, 0,
                        fmt::format("batch of {} statements answered with {} results", statements.size(),
                                    out.done.size()));
  }
  // A batch may open a transaction of its own: the lease then rolls it back as it does one it began.
  if (!broken_ && mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &server_status) == 0 &&
      (server_status & SERVER_STATUS_IN_TRANS) != 0) {
    in_transaction = true;
  }
  co_return out;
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
