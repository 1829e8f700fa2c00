#include "http_server_units/report/daily_try.h"

#include "http_server_units/report/arrival.h"
#include "http_server_units/report/daily_row.h"
#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/store_errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace brisvane::http_server_units::report {

namespace {

using WritePtr = DailyQueue::WritePtr;

// The failure of a late-comer's figures where the try has no transaction to undo them in.
constexpr std::string_view NOT_TRIED =
    "newer figures of this row are stored already, and on a table not known to have transactions its own "
    "cannot be tried without replacing them";

std::string column_list(const DailyRow& row) {
  std::string out;
  for (const auto& c : row.columns) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", c.name);
  return out;
}

// The check: the ids of the device's rows of the day (locked in a transaction, with the gap where the
// day's row would go), and the figures of `settling`'s columns. The device's index is named where
// `hint`: on a day without rows the optimiser may take the time index, whose range holds every
// device's rows.
std::string check_sql(const DailyRow& row, bool hint, const DailyRow* settling) {
  return fmt::format(
      "SELECT id{}{} FROM {}{} WHERE device_id = ? AND createTime >= ? AND createTime < ? AND DATE(createTime) = ? "
      "AND script_name = ? FOR UPDATE",
      settling != nullptr ? ", " : "", settling != nullptr ? column_list(*settling) : std::string(), row.table,
      hint ? fmt::format(" FORCE INDEX ({})", device_index_of(row.table)) : std::string());
}

// `day`: a time of the row's day (UTC).
db::Params check_params(const RowKey& key, std::chrono::sys_seconds day) {
  const std::chrono::sys_days start = std::chrono::floor<std::chrono::days>(day);
  return {key.device_id, time_text(start), time_text(start + std::chrono::days(1)), key.day, key.script_name};
}

// The statement that writes `row`'s figures: an UPDATE of the rows `ids`, or the INSERT when there are
// none. `locked`: the ids are the check's in the same transaction, which holds their rows; otherwise
// the UPDATE names the row's device, script and day as well.
std::pair<std::string, db::Params> write_statement(const DailyRow& row, const RowKey& key,
                                                   const std::vector<std::uint64_t>& ids, bool locked) {
  if (ids.empty()) return daily_insert(row);
  db::Params params;
  std::string set;
  for (const auto& c : row.columns) {
    set += fmt::format("{}`{}` = ?", set.empty() ? "" : ", ", c.name);
    params.push_back(c.value);
  }
  std::string in;
  for (auto id : ids) {
    in += in.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  if (locked) return {fmt::format("UPDATE {} SET {} WHERE id IN ({})", row.table, set, in), std::move(params)};
  params.insert(params.end(), {row.device_id, key.script_name, key.day});
  return {fmt::format("UPDATE {} SET {} WHERE id IN ({}) AND device_id = ? AND script_name = ? AND DATE(createTime) = ?",
                      row.table, set, in),
          std::move(params)};
}

std::vector<std::optional<std::string>> cells(const db::Row& r, std::size_t from) {
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = from; i < r.size(); ++i) out.push_back(r.raw(i));
  return out;
}

// The failure of a write whose round's time ran out before the step it waited for.
constexpr const char* OUT_OF_TIME = "the store's time ran out before its next statement";

// One try's statements on its lease.
class Try {
 public:
  Try(db::Lease& lease, const StoreTable& traits, const RowKey& key, StoreDeadline::Clock::time_point give_up_at,
      DailyTry& t)
      : lease_(lease), traits_(traits), key_(key), give_up_at_(give_up_at), t_(t) {}

  // A step may start (a statement, or a round trip of a batch): the round's time has not run out.
  void may_start() const {
    if (StoreDeadline::Clock::now() > give_up_at_) {
      t_.out_of_time = true;
      throw db::DbError::unsent(db::DbErrorKind::Timeout, 0, OUT_OF_TIME);
    }
  }

  // The day's rows of the device and script (`settling`: with the figures of its columns, as the
  // result's rows); in a transaction, begun by the same round trip. Rows read in batches, as the
  // figures read back are, so that both read a value alike.
  net::awaitable<db::QueryResult> check(const DailyRow& row, const DailyRow* settling) {
    t_.step = row.check_failure;
    bool hint = traits_.has_device_index;
    bool begin = t_.transaction;
    for (;;) {
      std::vector<db::BatchStatement> batch;
      if (begin) batch.push_back({"START TRANSACTION", {}});
      batch.push_back({check_sql(row, hint, settling), check_params(key_, row.time)});
      db::BatchResult r = co_await lease_.batch(std::move(batch), step_check());
      if (begin && !r.done.empty()) begin = false;
      if (!r.error) {
        db::QueryResult found = std::move(r.done.back());
        for (const auto& f : found.rows) ids.push_back(f.get<std::uint64_t>(0));
        co_return found;
      }
      const db::DbError& e = *r.error;
      if (begin || !hint || e.code() != 1176 || !is_refusal(e)) throw e;  // 1176: ER_KEY_DOES_NOT_EXIST
      hint = false;  // the index is gone: the statement needs none
      t_.index_gone = true;
    }
  }

  // The statements of `todo` (arrival order; those up to `committed` older than the figures
  // committed) in batches: the INSERT of a row still to be made alone (the others need its id), then
  // the UPDATEs at once, sent again from the one after a statement the server refused. Those older
  // come first, under one savepoint, so that where no newer statement follows them they are undone
  // and the row keeps the newer figures, and where one follows it replaces theirs. `read_back`: the
  // row's figures as the server then holds them are read after the last statement taken.
  net::awaitable<void> write_all(const std::vector<WritePtr>& todo, std::uint64_t committed, bool read_back) {
    Writing w{todo, committed, read_back};
    while (w.more(t_)) {
      Batch b = next_batch(w);
      const WritePtr* first = w.next < todo.size() ? &todo[w.next] : nullptr;
      if (first != nullptr) t_.step = step_of(**first, b.inserting);
      t_.unanswered = first != nullptr ? *first : nullptr;
      t_.inserting = b.inserting;
      db::BatchResult r = co_await lease_.batch(std::move(b.statements), step_check());
      t_.unanswered.reset();
      take_answers(w, b, r.done);
      if (r.error) after_error(w, b, *r.error, r.done.size());
    }
    if (w.savepoint && !w.newer_taken) {
      may_start();
      co_await lease_.rollback_to_savepoint();
      ids = *w.savepoint;
    }
  }

  std::vector<std::uint64_t> ids;  // the day's rows of the device and script

 private:
  // What a batch's statement is: a write (an index of `todo`), or the savepoint or the read-back.
  static constexpr std::ptrdiff_t SAVEPOINT = -1, READ_BACK = -2;

  // Where write_all stands.
  struct Writing {
    const std::vector<WritePtr>& todo;
    std::uint64_t committed;
    bool read_back;
    std::size_t next = 0;                                   // the first write not sent yet
    std::optional<std::vector<std::uint64_t>> savepoint;  // the row's ids when it was set
    bool newer_taken = false;  // a write newer than the figures committed was taken
    bool read = false;         // the figures read back are the row's now
    bool more(const DailyTry& t) const { return next < todo.size() || (read_back && !t.answered.empty() && !read); }
  };

  struct Batch {
    std::vector<db::BatchStatement> statements;
    std::vector<std::ptrdiff_t> of;  // what each statement is
    bool inserting = false;
  };

  // The failure text of the step that writes `w`.
  static std::string_view step_of(const DailyQueue::Write& w, bool inserting) {
    return inserting ? w.row->insert_failure : w.row->update_failure;
  }

  std::function<void()> step_check() const {
    return [this] { may_start(); };
  }

  // The next writes' statements: the INSERT alone while the row is still to be made, else every
  // UPDATE left (in a transaction one group: a lost connection undoes them all alike), the savepoint
  // before the first older write, and the read-back after the last write.
  Batch next_batch(const Writing& w) const {
    Batch b;
    b.inserting = ids.empty();
    for (std::size_t k = w.next; k < w.todo.size() && !(b.inserting && k > w.next); ++k) {
      if (w.todo[k]->arrival <= w.committed && !w.savepoint && b.of.empty()) {
        b.statements.push_back({"SAVEPOINT brisvane_point", {}});
        b.of.push_back(SAVEPOINT);
      }
      auto [sql, params] = write_statement(*w.todo[k]->row, key_, ids, t_.transaction);
      b.statements.push_back({std::move(sql), std::move(params), t_.transaction && !b.inserting});
      b.of.push_back(static_cast<std::ptrdiff_t>(k));
    }
    if (w.read_back && (b.of.empty() || b.of.back() + 1 == static_cast<std::ptrdiff_t>(w.todo.size()))) {
      const DailyRow& row = *w.todo.back()->row;
      db::Params id;
      if (!b.inserting) id.emplace_back(ids.front());
      b.statements.push_back({fmt::format("SELECT {} FROM {} WHERE id = {}", column_list(row), row.table,
                                          b.inserting ? "LAST_INSERT_ID()" : "?"),
                              std::move(id)});
      b.of.push_back(READ_BACK);
    }
    return b;
  }

  // What the server answered of a batch, in order.
  void take_answers(Writing& w, const Batch& b, const std::vector<db::QueryResult>& done) {
    for (std::size_t i = 0; i < done.size(); ++i) {
      if (b.of[i] == SAVEPOINT) {
        w.savepoint = ids;
      } else if (b.of[i] == READ_BACK) {
        t_.figures = done[i].rows.empty() ? decltype(t_.figures){} : cells(done[i].rows.front(), 0);
        w.read = true;
      } else {
        const WritePtr& write = w.todo[static_cast<std::size_t>(b.of[i])];
        if (b.inserting) ids.push_back(done[i].last_insert_id);
        const bool older = write->arrival <= w.committed;
        (older ? t_.trialled : t_.answered).push_back(write);
        w.newer_taken = w.newer_taken || !older;
        w.read = false;
      }
    }
    w.next = b.of.back() >= 0 ? static_cast<std::size_t>(b.of.back()) + 1 : w.todo.size();
  }

  // The error that ended a batch at its statement `at`: a refusal of a write's values (or of its size)
  // fails that write alone, and the writes after it go on (in the next try where the connection went
  // with it); anything else ends the try.
  void after_error(Writing& w, const Batch& b, const db::DbError& e, std::size_t at) {
    const std::ptrdiff_t failed = b.of.at(at);
    if (failed < 0) throw e;
    const WritePtr& write = w.todo[static_cast<std::size_t>(failed)];
    t_.step = step_of(*write, b.inserting);
    if (!e.is_too_large() && !is_value_refusal(e)) {
      if (e.is_connection_lost()) t_.unanswered = write;
      throw e;
    }
    t_.refused.emplace_back(write, std::string(t_.step) + e.what());
    if (e.is_too_large()) throw e;  // the server closed the connection with it
    w.next = static_cast<std::size_t>(failed) + 1;
  }

  db::Lease& lease_;
  const StoreTable& traits_;
  const RowKey& key_;
  const StoreDeadline::Clock::time_point give_up_at_;
  DailyTry& t_;
};

bool carried_by(const DailyQueue::Open& open, const WritePtr& w) {
  return std::find(open.writes.begin(), open.writes.end(), w) != open.writes.end();
}

}  // namespace

net::awaitable<DailyTry> try_daily_round(db::Lease& lease, const StoreTable& traits, const RowKey& key,
                                         const DailyQueue::Round& round, StoreDeadline::Clock::time_point give_up_at) {
  DailyTry t;
  t.transaction = traits.transactional;
  const DailyRow& first = *round.writes.front()->row;
  const DailyRow* settling = round.open ? round.open->writes.back()->row.get() : nullptr;
  Try run(lease, traits, key, give_up_at, t);
  bool committing = false;
  try {
    db::QueryResult found = co_await run.check(first, settling);
    std::uint64_t committed = round.committed;
    if (settling != nullptr) {
      t.open_in_row = std::any_of(found.rows.begin(), found.rows.end(),
                                  [&](const db::Row& r) { return cells(r, 1) == round.open->figures; });
      if (*t.open_in_row) committed = std::max(committed, round.open->arrival());
    }
    std::vector<WritePtr> todo;
    for (const WritePtr& w : round.writes) {
      if (t.open_in_row.value_or(false) && carried_by(*round.open, w)) continue;  // stored by the settle
      if (w->arrival <= committed && !t.transaction) {
        const DailyRow& row = *w->row;
        t.refused.emplace_back(w, fmt::format("{}{}", run.ids.empty() ? row.insert_failure : row.update_failure, NOT_TRIED));
        continue;
      }
      todo.push_back(w);
    }
    co_await run.write_all(todo, committed, t.transaction);
    if (t.transaction) {
      run.may_start();
      committing = true;
      co_await lease.commit();
    }
  } catch (const db::DbError& e) {
    t.error = e;
    if (!e.is_connection_lost()) {
      t.end = DailyTry::End::answered_error;
    } else {
      t.end = committing ? DailyTry::End::lost_in_commit : DailyTry::End::lost;
    }
  }
  if (t.transaction && t.end == DailyTry::End::answered_error) co_await impl::roll_back(lease);
  co_return t;
}

}  // namespace brisvane::http_server_units::report
