// Binding a batch's statements into text queries and cutting them into round trips.
#include "mysql_process/impl/batch_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace brisvane::db::impl {

namespace {

[[noreturn]] void fail_binding(std::size_t index, const std::string& sql, std::string_view why) {
  throw DbError(DbErrorKind::Mapping, 0, fmt::format("batch statement {}: {}: {}", index, why, sql));
}

// The offsets of the `?` placeholders of one statement: those outside quoted texts, quoted names and
// comments. `backslash_escapes`: a backslash escapes the next character in a quoted text (the session
// is not in NO_BACKSLASH_ESCAPES). Throws DbError(Mapping) for an unterminated quote or comment, a
// `;` that would end the statement early, or an executable comment (`/*!`, `/*M!`), whose text the
// server runs.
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
      const std::string_view body = std::string_view(sql).substr(i + 2);
      if (body.starts_with('!') || body.starts_with("M!")) fail_binding(index, sql, "an executable comment");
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
// utf8mb4 hex literals (only UTF-8 texts come here: plan_batch sends a statement with any other text
// alone, as a prepared statement), doubles with an exponent (a DOUBLE literal, not a DECIMAL one),
// negative numbers in parentheses (no `--` comment can form with a `-` before the placeholder).
void append_literal(std::string& text, const Param& param) {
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
          text += "_utf8mb4 X'";
          const std::size_t at = text.size();
          text.resize(at + 2 * v.size());
          char* out = text.data() + at;
          for (char ch : v) {
            auto u = static_cast<unsigned char>(ch);
            *out++ = HEX[u >> 4];
            *out++ = HEX[u & 15];
          }
          text += '\'';
        }
      },
      param);
}

// The text of one statement, its parameters bound at its placeholders `marks`, appended to `text`
// (checked by plan_batch).
void append_statement(std::string& text, const BatchStatement& statement, const std::vector<std::size_t>& marks) {
  const auto& [sql, params, grouped] = statement;
  std::size_t from = 0;
  for (std::size_t k = 0; k < marks.size(); ++k) {
    const std::size_t at = marks[k];
    text.append(sql, from, at - from);
    // Spaces keep a literal apart from a word it touches.
    if (at > 0 && is_word_byte(sql[at - 1])) text += ' ';
    append_literal(text, params[k]);
    if (at + 1 < sql.size() && is_word_byte(sql[at + 1])) text += ' ';
    from = at + 1;
  }
  text.append(sql, from, std::string::npos);
}

// What plan_batch learns of one statement: its placeholders, the most its bound text can take, the
// most its prepared form can take, and whether every text parameter is UTF-8.
struct Checked {
  std::vector<std::size_t> marks;
  std::size_t text_size = 0;
  std::size_t prepared_size = 0;
  bool utf8 = true;
};

// Throws DbError(Mapping) for a statement that cannot be bound.
Checked check_statement(const BatchStatement& statement, std::size_t index, bool backslash_escapes) {
  const auto& [sql, params, grouped] = statement;
  Checked out;
  out.marks = find_placeholders(sql, backslash_escapes, index);
  if (out.marks.size() != params.size()) {
    fail_binding(index, sql, fmt::format("takes {} parameters, {} given", out.marks.size(), params.size()));
  }
  out.text_size = sql.size() + 2 * out.marks.size();  // the spaces around a literal
  out.prepared_size = sql.size() + 64;            // the execute's own fields
  for (const Param& p : params) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out.text_size += 12 + 2 * v.size();  // _utf8mb4 X'..'
            out.prepared_size += 9 + v.size();
            out.utf8 = out.utf8 && is_utf8(v);
          } else {
            if constexpr (std::is_same_v<V, double>) {
              if (!std::isfinite(v)) fail_binding(index, sql, "a double parameter is not finite");
            }
            out.text_size += 26;  // the longest number, in parentheses
            out.prepared_size += 11;
          }
        },
        p);
  }
  return out;
}

// What a statement adds to a text query beside its own text: the `;` between statements, and in a
// group the setting of its place; and what a group adds once.
constexpr std::size_t STATEMENT_JOIN = 4;
constexpr std::size_t GROUP_PLACE = 48;
constexpr std::size_t GROUP_FRAME = 256;

// A group's statements run in order, each after it marks its place (1 for the first); a refusal
// leaves that place in GROUP_FAILED and is raised again, as the server raised it. User variables,
// which no column name hides.
constexpr const char* GROUP_MARK_CLEAR = "SET @brisvane_failed = 0";
constexpr const char* GROUP_BEGIN =
    "BEGIN NOT ATOMIC DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET @brisvane_failed = @brisvane_at; RESIGNAL; "
    "END; ";

// A statement whose bound text would be this long goes alone, prepared, whatever the limit: the server
// takes its texts as they are, in half the bytes, faster than it reads their hex form, which saves more
// than the round trip of its own costs.
constexpr std::size_t PREPARED_FROM = 16 * 1024;

// The fewest grouped statements that go as one compound statement: the server's work to make one
// and the mark's answer cost more than the answers of three statements save.
constexpr std::size_t GROUP_LEAST = 4;

}  // namespace

std::size_t packet_margin(std::size_t packet_limit) { return std::max<std::size_t>(4096, packet_limit / 64); }

std::vector<Trip> plan_batch(const std::vector<BatchStatement>& statements, const TextForm& form) {
  const std::size_t margin = packet_margin(form.packet_limit);
  const std::size_t budget = form.packet_limit == 0 ? std::numeric_limits<std::size_t>::max()
                                                    : (form.packet_limit > margin ? form.packet_limit - margin : 0);
  std::vector<Trip> trips;
  std::size_t used = 0;          // the open trip's text, at the most
  bool last_grouped = false;     // the open trip's last statement is grouped
  auto close = [&] {
    used = 0;
    last_grouped = false;
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Checked c = check_statement(statements[i], i, form.backslash_escapes);
    const bool grouped = form.groups && statements[i].grouped;
    const std::size_t own = c.text_size + STATEMENT_JOIN + (grouped ? GROUP_PLACE : 0);
    if (!c.utf8 || c.text_size > PREPARED_FROM || own + (grouped ? GROUP_FRAME : 0) > budget) {
      trips.push_back({i, i + 1, true, form.packet_limit != 0 && c.prepared_size > form.packet_limit, {}});
      close();
      continue;
    }
    std::size_t cost = own + (grouped && !last_grouped ? GROUP_FRAME : 0);
    const bool open = !trips.empty() && !trips.back().alone && trips.back().to == i && used > 0;
    if (open && used + cost > budget) {
      close();
      cost = own + (grouped ? GROUP_FRAME : 0);
    }
    if (used == 0) trips.push_back({i, i, false, false, {}});
    trips.back().to = i + 1;
    trips.back().marks.push_back(std::move(c.marks));
    used += cost;
    last_grouped = grouped;
  }
  return trips;
}

std::string trip_text(const std::vector<BatchStatement>& statements, const Trip& trip, const TextForm& form,
                      std::vector<Answer>& answers) {
  std::string text;
  auto next = [&] {
    // The newline ends a line comment that the statement before may end with.
    if (!text.empty()) text += "\n;";
  };
  for (std::size_t index = trip.from; index < trip.to;) {
    std::size_t end = index + 1;
    if (form.groups && statements[index].grouped) {
      while (end < trip.to && statements[end].grouped) ++end;
    }
    if (end - index < GROUP_LEAST) {
      for (; index < end; ++index) {
        next();
        append_statement(text, statements[index], trip.marks[index - trip.from]);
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
      append_statement(text, statements[k], trip.marks[k - trip.from]);
      text += "\n; ";
    }
    text += "END";
    answers.push_back({Answer::Of::group, end - index});
    index = end;
  }
  return text;
}

}  // namespace brisvane::db::impl
