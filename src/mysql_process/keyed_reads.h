// Point reads of one table by one key column that share statements under load: reads asked for
// while others are running go to the server together, so a burst costs a few round trips.
#pragma once

#include "mysql_process/db.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisvane::db {

struct KeyedReadQuery {
  std::string columns;     // select list
  std::string table;
  std::string key_column;  // names come from code, never from input
  unsigned max_in_flight = 1;  // statements running at once for the callers of one execution context
  std::size_t max_batch = 64;  // keys in one statement
};

// read() returns what `SELECT <columns> FROM <table> WHERE <key_column> = ?` returns for the key,
// compared as the server compares the column. Reads are grouped by pool and by the execution
// context of the caller (one HTTP worker, say), so a statement only resumes callers of its own
// thread. While fewer than max_in_flight statements of a group run, a read sends its own at once;
// otherwise it waits, and the next statement of the group carries every key waiting then
// (`... WHERE <key_column> IN (...)`). A read's statement is always sent after the read was asked
// for: no read returns rows older than its call. Throws DbError as DbPool::query does (every read
// of a failed statement gets its error).
class KeyedReader {
 public:
  explicit KeyedReader(KeyedReadQuery query);
  ~KeyedReader();
  KeyedReader(const KeyedReader&) = delete;
  KeyedReader& operator=(const KeyedReader&) = delete;

  net::awaitable<std::vector<Row>> read(DbPool pool, std::string key) const;
  // Statements sent so far (merged reads count once).
  std::uint64_t statements() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisvane::db
