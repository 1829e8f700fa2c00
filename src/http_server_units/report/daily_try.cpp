#include "http_server_units/report/daily_try.h"

#include "http_server_units/report/arrival.h"
#include "http_server_units/report/daily_row.h"
#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/store_errors.h"

#include <fmt/format.h>

#include <algorithm>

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
// none.
std::pair<std::string, db::Params> write_statement(const DailyRow& row, const RowKey& key,
                                                   const std::vector<std::uint64_t>& ids) {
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

// One try's statements on its lease.
class Try {
 public:
  Try(db::Lease& lease, const StoreTable& traits, const RowKey& key, const StoreDeadline& deadline, DailyTry& t)
      : lease_(lease), traits_(traits), key_(key), deadline_(deadline), t_(t) {}

  // A statement may start: the deadline has not passed.
  void may_start() const {
    if (StoreDeadline::Clock::now() > deadline_.give_up_at()) {
      throw db::DbError::unsent(db::DbErrorKind::Timeout, 0, "the store's time ran out before its next statement");
    }
  }

  // The day's rows of the device and script (`settling`: with the figures of its columns, as the
  // result's rows).
  net::awaitable<db::QueryResult> check(const DailyRow& row, const DailyRow* settling) {
    t_.step = row.check_failure;
    bool hint = traits_.has_device_index;
    for (;;) {
      may_start();
      try {
        db::Params keys = check_params(key_, row.time);
        db::QueryResult found = co_await lease_.query(check_sql(row, hint, settling), std::move(keys));
        for (const auto& r : found.rows) ids.push_back(r.get<std::uint64_t>(0));
        co_return found;
      } catch (const db::DbError& e) {
        if (!hint || e.code() != 1176 || !is_refusal(e)) throw;  // 1176: ER_KEY_DOES_NOT_EXIST
      }
      hint = false;  // the index is gone: the statement needs none
      t_.index_gone = true;
    }
  }

  // The statement of `w`'s figures. False when the server refused them (the statement undone alone,
  // the refusal in the result); throws DbError for anything else.
  net::awaitable<bool> write(const WritePtr& w) {
    const DailyRow& row = *w->row;
    const bool insert = ids.empty();
    t_.step = insert ? row.insert_failure : row.update_failure;
    auto [sql, params] = write_statement(row, key_, ids);
    may_start();
    std::optional<std::string> refusal;
    t_.unanswered = w;
    t_.inserting = insert;
    try {
      db::QueryResult done = co_await lease_.query(std::move(sql), std::move(params));
      if (insert) ids.push_back(done.last_insert_id);
    } catch (const db::DbError& e) {
      if (!is_value_refusal(e)) throw;
      refusal = std::string(t_.step) + e.what();
    }
    t_.unanswered.reset();
    if (refusal) {
      t_.refused.emplace_back(w, std::move(*refusal));
      co_return false;
    }
    co_return true;
  }

  // The row's figures as the server holds them now (in the transaction, before its COMMIT).
  net::awaitable<std::vector<std::optional<std::string>>> read_back(const DailyRow& row) {
    may_start();
    db::Params id;  // named: GCC 12 cannot take an initializer list inside a co_await's arguments
    id.emplace_back(ids.front());
    db::QueryResult r =
        co_await lease_.query(fmt::format("SELECT {} FROM {} WHERE id = ?", column_list(row), row.table), std::move(id));
    if (r.rows.empty()) co_return std::vector<std::optional<std::string>>{};
    co_return cells(r.rows.front(), 0);
  }

  std::vector<std::uint64_t> ids;  // the day's rows of the device and script

 private:
  db::Lease& lease_;
  const StoreTable& traits_;
  const RowKey& key_;
  const StoreDeadline& deadline_;
  DailyTry& t_;
};

bool carried_by(const DailyQueue::Open& open, const WritePtr& w) {
  return std::find(open.writes.begin(), open.writes.end(), w) != open.writes.end();
}

}  // namespace

net::awaitable<DailyTry> try_daily_round(db::Lease& lease, const StoreTable& traits, const RowKey& key,
                                         const DailyQueue::Round& round, const StoreDeadline& deadline) {
  DailyTry t;
  t.transaction = traits.transactional;
  const DailyRow& first = *round.writes.front()->row;
  const DailyRow* settling = round.open ? round.open->writes.back()->row.get() : nullptr;
  Try run(lease, traits, key, deadline, t);
  bool committing = false;
  try {
    if (t.transaction) {
      t.step = first.check_failure;
      run.may_start();
      co_await lease.begin();
    }
    db::QueryResult found = co_await run.check(first, settling);
    std::uint64_t committed = round.committed;
    if (settling != nullptr) {
      t.open_in_row = std::any_of(found.rows.begin(), found.rows.end(),
                                  [&](const db::Row& r) { return cells(r, 1) == round.open->figures; });
      if (*t.open_in_row) committed = std::max(committed, round.open->arrival());
    }
    // In arrival order the writes older than the figures committed come first: under one savepoint,
    // so that where no newer statement follows them they are undone and the row keeps the newer
    // figures, and where one follows it replaces theirs.
    std::optional<std::vector<std::uint64_t>> savepoint;  // the row's ids then
    bool newer_taken = false;
    for (const WritePtr& w : round.writes) {
      if (t.open_in_row.value_or(false) && carried_by(*round.open, w)) continue;  // stored by the settle
      const bool older = w->arrival <= committed;
      if (older && !t.transaction) {
        const DailyRow& row = *w->row;
        t.refused.emplace_back(w, fmt::format("{}{}", run.ids.empty() ? row.insert_failure : row.update_failure, NOT_TRIED));
        continue;
      }
      if (older && !savepoint) {
        run.may_start();
        co_await lease.savepoint();
        savepoint = run.ids;
      }
      if (!co_await run.write(w)) continue;
      (older ? t.trialled : t.answered).push_back(w);
      newer_taken = newer_taken || !older;
    }
    if (savepoint && !newer_taken) {
      run.may_start();
      co_await lease.rollback_to_savepoint();
      run.ids = *savepoint;
    }
    if (t.transaction) {
      if (!t.answered.empty()) t.figures = co_await run.read_back(*t.answered.back()->row);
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
