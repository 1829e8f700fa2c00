#include "http_server_units/report/daily_try.h"

#include "http_server_units/report/arrival.h"
#include "http_server_units/report/daily_row.h"
#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/store_errors.h"
#include "http_server_units/report/store_values.h"

#include <fmt/format.h>

#include <algorithm>

namespace brisvane::http_server_units::report {

namespace {

using WritePtr = DailyQueue::WritePtr;

// The failure of a late-comer's figures on a table without transactions: they cannot be tried without
// replacing the newer figures the row holds.
constexpr std::string_view NOT_TRIED =
    "newer figures of this row are stored already, and on a table without transactions its own cannot be "
    "tried without replacing them";

// The columns of `row` that a check compares with the row's figures (a JSON column of MySQL's own type
// does not compare as text).
std::vector<const DailyColumn*> comparable(const StoreTable& traits, const DailyRow& row) {
  std::vector<const DailyColumn*> out;
  for (const auto& c : row.columns) {
    const ColumnTraits* t = traits.column(c.name);
    if (t == nullptr || t->data_type != "json") out.push_back(&c);
  }
  return out;
}

// The check: the ids of the device's rows of the day (locked, with the gap where the day's row would
// go), and with an open COMMIT whether each holds its figures. The device's index is named: on a day
// without rows the optimiser may take the time index, whose range holds every device's rows.
std::string check_sql(const StoreTable& traits, const DailyRow& row, const std::vector<const DailyColumn*>& compared,
                      bool settling) {
  std::string same;
  if (settling) {
    for (const auto* c : compared) same += fmt::format("{}`{}` <=> ?", same.empty() ? "" : " AND ", c->name);
    same = fmt::format(", ({})", same.empty() ? "1" : same);
  }
  const std::string hint =
      traits.has_device_index ? fmt::format(" FORCE INDEX ({})", device_index_of(row.table)) : std::string();
  return fmt::format(
      "SELECT id{} FROM {}{} WHERE device_id = ? AND createTime >= ? AND createTime < ? AND DATE(createTime) = ? "
      "AND script_name = ? FOR UPDATE",
      same, row.table, hint);
}

// `day`: a time of the row's day (UTC).
db::Params check_params(const RowKey& key, std::chrono::sys_seconds day,
                        const std::vector<const DailyColumn*>& compared, bool settling) {
  db::Params params;
  if (settling) {
    for (const auto* c : compared) params.push_back(c->value);
  }
  const std::chrono::sys_days start = std::chrono::floor<std::chrono::days>(day);
  params.emplace_back(key.device_id);
  params.emplace_back(time_text(start));
  params.emplace_back(time_text(start + std::chrono::days(1)));
  params.emplace_back(key.day);
  params.emplace_back(key.script_name);
  return params;
}

// The statement that writes `row`'s figures: an UPDATE of the rows `ids`, or the INSERT when there are
// none.
std::pair<std::string, db::Params> write_statement(const DailyRow& row, const RowKey& key,
                                                   const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return daily_insert(row);
  db::Params params;
  std::string set;
  for (const auto& c : row.columns) {
    set += fmt::format("{}{} = ?", set.empty() ? "" : ", ", c.name);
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

// One try's statements on its lease.
class Writer {
 public:
  Writer(db::Lease& lease, const RowKey& key, DailyTry& t) : lease_(lease), key_(key), t_(t) {}

  std::vector<std::uint64_t> ids;  // the day's rows of the device and script

  // The statement of `w`'s figures; `trial`: undone again (a savepoint's). False when the server
  // refused the figures (the statement undone alone, the refusal in the result); throws DbError for
  // anything else.
  net::awaitable<bool> write(const WritePtr& w, bool trial) {
    const DailyRow& row = *w->row;
    const bool insert = ids.empty();
    t_.step = insert ? row.insert_failure : row.update_failure;
    auto [sql, params] = write_statement(row, key_, ids);
    if (trial) co_await lease_.savepoint();
    std::optional<std::string> refusal;
    t_.unanswered = w;
    t_.inserting = insert;
    try {
      db::QueryResult done = co_await lease_.query(std::move(sql), std::move(params));
      if (insert && !trial) ids.push_back(done.last_insert_id);
    } catch (const db::DbError& e) {
      if (!is_value_refusal(e)) throw;
      refusal = std::string(t_.step) + e.what();
    }
    t_.unanswered.reset();
    if (refusal) {
      t_.refused.emplace_back(w, std::move(*refusal));
      co_return false;
    }
    if (trial) co_await lease_.rollback_to_savepoint();
    co_return true;
  }

 private:
  db::Lease& lease_;
  const RowKey& key_;
  DailyTry& t_;
};

// The writes of the round in arrival order (see the header).
net::awaitable<void> write_round(Writer& writer, const StoreTable& traits, const DailyQueue::Round& round,
                                 std::uint64_t committed, DailyTry& t) {
  const auto& writes = round.writes;
  std::vector<bool> decided(writes.size(), false);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const WritePtr& w = writes[i];
    if (w->arrival <= committed) {
      decided[i] = true;
      if (w->replaceable) {
        t.replaced.push_back(w);
      } else if (!traits.transactional) {
        const DailyRow& row = *w->row;
        t.refused.emplace_back(w, fmt::format("{}{}", writer.ids.empty() ? row.insert_failure : row.update_failure, NOT_TRIED));
      } else {
        const bool taken = co_await writer.write(w, true);
        if (taken) t.replaced.push_back(w);
      }
      continue;
    }
    if (w->replaceable && i + 1 < writes.size()) continue;  // a newer one stands for it
    decided[i] = true;
    const bool taken = co_await writer.write(w, false);
    if (taken) t.written = w;
  }
  // The newest figures were refused: the newest write left that is newer than what the row holds now.
  for (;;) {
    const std::uint64_t floor = t.written ? t.written->arrival : committed;
    std::optional<std::size_t> next;
    for (std::size_t j = writes.size(); j-- > 0;) {
      if (!decided[j] && writes[j]->arrival > floor) {
        next = j;
        break;
      }
    }
    if (!next) break;
    decided[*next] = true;
    const bool taken = co_await writer.write(writes[*next], false);
    if (taken) {
      t.written = writes[*next];
      break;
    }
  }
}

}  // namespace

net::awaitable<DailyTry> try_daily_round(db::Lease& lease, const StoreTable& traits, const RowKey& key,
                                         const DailyQueue::Round& round) {
  DailyTry t;
  const DailyRow& first = *round.writes.front()->row;
  t.step = first.check_failure;
  const bool settling = round.open.has_value();
  const auto compared = settling ? comparable(traits, *round.open->row) : std::vector<const DailyColumn*>{};
  Writer writer(lease, key, t);
  try {
    co_await lease.begin();
    std::string check = check_sql(traits, first, compared, settling);
    db::Params keys = check_params(key, first.time, compared, settling);
    db::QueryResult found = co_await lease.query(std::move(check), std::move(keys));
    bool in_row = false;
    for (const auto& r : found.rows) {
      writer.ids.push_back(r.get<std::uint64_t>(0));
      if (settling && r.get<std::int64_t>(1) != 0) in_row = true;
    }
    std::uint64_t committed = round.committed;
    if (settling) {
      t.open_in_row = in_row;
      if (in_row) committed = std::max(committed, round.open->arrival);
    }
    co_await write_round(writer, traits, round, committed, t);
    t.committing = true;
    co_await lease.commit();
  } catch (const db::DbError& e) {
    t.failure = e;
  }
  if (t.failure && !t.failure->is_connection_lost()) co_await impl::roll_back(lease);
  co_return t;
}

}  // namespace brisvane::http_server_units::report
