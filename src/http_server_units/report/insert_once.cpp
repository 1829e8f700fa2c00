#include "http_server_units/report/insert_once.h"

#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/store_errors.h"
#include "http_server_units/report/store_retry.h"
#include "http_server_units/report/store_tables.h"

#include <fmt/format.h>

namespace brisvane::http_server_units::report {

namespace {

struct InsertOnce {
  std::string look_up;
  db::Params identity;
  bool transactional = false;
  std::optional<std::uint64_t> unconfirmed;  // the first id of a try whose COMMIT got no answer
  bool undecidable = false;  // cut off where no look-up can tell what it left: never made again
};

std::string look_up_sql(std::string_view table, const std::vector<std::string_view>& columns) {
  std::string sql = fmt::format("SELECT id FROM {} WHERE id = ?", table);
  for (auto c : columns) sql += fmt::format(" AND `{}` <=> ?", c);
  return sql + " LOCK IN SHARE MODE";
}

// The INSERT alone, on a table without transactions: once it went out, its row is there or not, and
// no look-up can tell while the server may still be running it.
net::awaitable<bool> insert_alone(const db::DbPool& pool, const std::string& sql, const db::Params& params,
                                  InsertOnce& state) {
  try {
    (void)co_await pool.execute(sql, params);
  } catch (const db::DbError& e) {
    if (e.is_connection_lost() && !e.is_unsent()) state.undecidable = true;
    throw;
  }
  co_return true;
}

net::awaitable<bool> insert_once_try(const db::DbPool& pool, const std::string& sql, const db::Params& params,
                                     InsertOnce& state) {
  if (!state.transactional) co_return co_await insert_alone(pool, sql, params, state);
  db::Lease lease = co_await pool.acquire();
  if (state.unconfirmed) {
    db::Params look_up;  // named: GCC 12 cannot take an initializer list inside a co_await's arguments
    look_up.reserve(1 + state.identity.size());
    look_up.emplace_back(*state.unconfirmed);
    look_up.insert(look_up.end(), state.identity.begin(), state.identity.end());
    auto found = co_await lease.query(state.look_up, std::move(look_up));
    if (!found.rows.empty()) co_return true;
    state.unconfirmed.reset();  // decided: the lost try left nothing
  }
  db::QueryResult inserted;
  auto insert = [&]() -> net::awaitable<void> { inserted = co_await lease.query(sql, params); };
  const impl::TryEnd end = co_await impl::run_try(lease, insert);
  if (!end.failure) co_return true;
  if (end.failure->is_connection_lost() && !end.failure->is_unsent() && end.committing) {
    if (inserted.last_insert_id != 0) state.unconfirmed = inserted.last_insert_id;
    else state.undecidable = true;
  }
  throw *end.failure;
}

}  // namespace

net::awaitable<void> insert_once(const db::DbPool& pool, std::string_view table, const std::string& sql,
                                 const db::Params& params, RowIdentity identity, const char* what,
                                 StoreDeadline& deadline) {
  const auto tables = co_await store_tables(pool);
  InsertOnce state{look_up_sql(table, identity.columns), std::move(identity.values), tables->of(table).transactional};
  auto attempt = [&] { return insert_once_try(pool, sql, params, state); };
  auto retryable = [&](const db::DbError& e) {
    if (e.is_unsent()) return true;
    if (state.undecidable) return false;
    return is_lock_conflict(e) || (state.transactional && e.is_connection_lost());
  };
  std::optional<OutcomeUnknown> unknown;
  try {
    (void)co_await retry_unsent<bool>(attempt, what, deadline, retryable);
  } catch (const db::DbError& e) {
    if (!state.unconfirmed && !state.undecidable) throw;
    unknown.emplace(e);
  }
  if (unknown) throw *unknown;
}

net::awaitable<std::optional<std::string>> insert_once_reported(const db::DbPool& pool, std::string_view table,
                                                                std::string sql, db::Params params,
                                                                RowIdentity identity, const char* what,
                                                                std::string_view step, std::string row_text,
                                                                StoreDeadline& deadline) {
  std::optional<std::string> failure;
  try {
    co_await insert_once(pool, table, sql, params, std::move(identity), what, deadline);
  } catch (const OutcomeUnknown& e) {
    failure = unknown_outcome_text(step, row_text, e);
  } catch (const std::exception& e) {
    failure = std::string(step) + e.what();
  }
  co_return failure;
}

}  // namespace brisvane::http_server_units::report
