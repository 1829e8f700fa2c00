// A batch's statements bound into text queries that each stay within the connection's packet limit:
// the plan of its round trips, checked whole before anything is sent, and the text of each one.
#pragma once

#include "mysql_process/db.h"

#include <cstddef>
#include <string>
#include <vector>

namespace brisvane::db::impl {

// What the server answers in a round trip's text: a statement alone, or a group's two answers (the
// statement that clears the group's failure mark, then the compound statement).
struct Answer {
  enum class Of { statement, group_mark, group } of;
  std::size_t count;  // the statements it answers for
};

// One round trip of a batch: its statements [from, to) as one text query or, `alone`, one statement
// as a prepared statement (a long text, one that would pass the limit by itself, or a text parameter
// that is not UTF-8, which a prepared statement sends as the bytes they are). `oversized`: alone, and
// even its prepared form passes the limit.
struct Trip {
  std::size_t from = 0;
  std::size_t to = 0;
  bool alone = false;
  bool oversized = false;
  std::vector<std::vector<std::size_t>> marks;  // not alone: the placeholders of each of its statements
};

struct TextForm {
  bool backslash_escapes = true;  // the session is not in NO_BACKSLASH_ESCAPES
  bool groups = false;            // the server takes compound statements
  std::size_t packet_limit = 0;   // the most one packet may hold (0: no limit)
};

// The round trips of `statements`, in order. Checks every statement first: throws DbError(Mapping)
// for one that cannot be bound (a count of parameters other than its placeholders, a non-finite
// double, an unterminated quote or comment, a `;` of its own, an executable comment).
std::vector<Trip> plan_batch(const std::vector<BatchStatement>& statements, const TextForm& form);

// The text of a trip that is not alone, its parameters bound, and the answers it asks for; grouped
// statements next to one another in it (GROUP_LEAST or more) go as one compound statement.
std::string trip_text(const std::vector<BatchStatement>& statements, const Trip& trip, const TextForm& form,
                      std::vector<Answer>& answers);

// The place of a group's refused statement, read after the refusal (1 for the first, 0: none ran).
inline constexpr const char* GROUP_FAILED = "SELECT @brisvane_failed";

// The room a packet keeps beside its text: the command, the headers and what the estimate may miss.
std::size_t packet_margin(std::size_t packet_limit);

}  // namespace brisvane::db::impl
