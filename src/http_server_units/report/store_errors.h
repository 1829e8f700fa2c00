// What tells the kinds of a store's failures apart: a statement that never reached the server, a
// connection lost on the way, a lock conflict or another error of the server's state (the same values
// may be stored later), the server's refusal of the statement itself (a table, column, index or right
// missing: every statement of its kind fails alike), and its refusal of the values sent; and the
// failure of a store whose COMMIT may or may not have taken effect.
#pragma once

#include "mysql_process/db.h"

#include <string>
#include <string_view>

namespace brisvane::http_server_units::report {

constexpr unsigned LOCK_WAIT_TIMEOUT = 1205;  // ER_LOCK_WAIT_TIMEOUT: the statement alone is undone
constexpr unsigned LOCK_DEADLOCK = 1213;      // ER_LOCK_DEADLOCK: the transaction is rolled back

inline bool is_unsent(const db::DbError& e) { return e.is_unsent(); }

// The server could not be reached: the statement never went out, or its connection was lost.
inline bool is_unreachable(const db::DbError& e) { return e.is_unsent() || e.is_connection_lost(); }

// A lock wait that timed out or a deadlock: the server undid what the transaction's try did (or, for a
// lock wait, its statement, the rest being rolled back by the caller); trying again is safe.
inline bool is_lock_conflict(const db::DbError& e) {
  return !e.is_connection_lost() && (e.code() == LOCK_WAIT_TIMEOUT || e.code() == LOCK_DEADLOCK);
}

// An error of the server's state rather than of the values sent: a lock conflict, a full lock table,
// disk or table, a read-only server or table, a storage engine's or the commit's own failure, a
// shortage of memory or resources, a statement interrupted, over its time or to be prepared again, a
// server shutting down. The same values may be stored later.
bool is_server_state_error(const db::DbError& e);

// The server refused the statement itself, whatever its values: a table, column or named index that
// is not there, a right the account lacks, a statement it cannot read.
bool is_statement_refusal(const db::DbError& e);

// The server answered with an error that is neither of its state nor lost on the way: the statement or
// the values sent were refused.
inline bool is_refusal(const db::DbError& e) {
  return e.kind() == db::DbErrorKind::Database && !e.is_connection_lost() && !e.is_unsent() &&
         !is_server_state_error(e);
}

// The server refused the values sent (a refusal of the statement's values, not of the statement).
inline bool is_value_refusal(const db::DbError& e) { return is_refusal(e) && !is_statement_refusal(e); }

// A store given up while a COMMIT it sent is still open: its rows may or may not be stored.
class OutcomeUnknown : public db::DbError {
 public:
  explicit OutcomeUnknown(const db::DbError& last)
      : db::DbError(last.kind(), last.code(), std::string("outcome unknown: ") + last.what()) {}
};

// The failure text of a store given up with its outcome open: `step`, the row's identity
// (store_identity_text) in brackets, and the error.
std::string unknown_outcome_text(std::string_view step, std::string_view identity, const OutcomeUnknown& e);

}  // namespace brisvane::http_server_units::report
