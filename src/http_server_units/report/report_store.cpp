#include "http_server_units/report/report_store.h"

#include "http_server_units/report/daily_row.h"
#include "http_server_units/report/impl/store_try.h"

namespace brisvane::http_server_units::report {

namespace {

using impl::STATISTIC_STORE;

DailyRow daily_row(std::string_view table, const StatisticKey& s, std::vector<DailyColumn> columns,
                   std::chrono::sys_seconds time) {
  DailyRow row;
  row.table = table;
  row.device_id = s.device_id;
  row.script_name = s.script_name;
  row.columns = std::move(columns);
  row.time = time;
  row.identity = store_identity_text(s.device_id, s.script_name, s.serial);
  return row;
}

}  // namespace

net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, StatisticKey s,
                                                        std::int64_t coin, double cash, Arrival arrival,
                                                        std::optional<RetryPacing> pacing) {
  if (!arrival.time) (void)co_await store_tables(pool);  // a clock read lately comes with them
  arrival = complete_arrival(pool, arrival);
  StoreDeadline deadline = StoreDeadline::for_pool(pool, pacing);
  // Named: GCC 12 cannot take an initializer list inside a co_await's arguments.
  db::Params params{s.device_id, text_or_null(s.script_name), coin, cash, s.serial, text_or_null(s.description)};
  RowIdentity identity{{"device_id", "script_name", "coin", "cash", "serial", "description"}, params};
  params.emplace_back(time_text(*arrival.time));
  auto failure = co_await insert_once_reported(
      pool, "report_income_history",
      "INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, description, createTime) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      std::move(params), std::move(identity), STATISTIC_STORE, "Failed to insert income history: ",
      store_identity_text(s.device_id, s.script_name, s.serial), deadline);
  if (failure) co_return failure;

  DailyRow row = daily_row("report_income", s, {{"coin", coin}, {"cash", cash}}, *arrival.time);
  row.check_failure = "Failed to check existing income record: ";
  row.update_failure = "Failed to update income record: ";
  row.insert_failure = "Failed to insert income record: ";
  co_return co_await write_daily_row(pool, std::move(row), arrival.number, deadline);
}

net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, StatisticKey s, CashEntry c) {
  db::Param balance = nullptr;
  if (c.balance) balance = *c.balance;
  db::Params params{s.device_id, text_or_null(s.script_name), c.time, c.change, balance, c.origin,
                    text_or_null(c.description)};
  RowIdentity identity{{"device_id", "script_name", "time", "change", "balance", "origin", "description"}, params};
  StoreDeadline deadline = StoreDeadline::for_pool(pool);
  co_return co_await insert_once_reported(
      pool, "report_cash_history",
      "INSERT INTO report_cash_history (device_id, script_name, `time`, `change`, balance, origin, description, "
      "createTime) VALUES (?, ?, ?, ?, ?, ?, ?, NOW())",
      std::move(params), std::move(identity), STATISTIC_STORE, "Failed to insert cash history: ",
      store_identity_text(s.device_id, s.script_name, s.serial), deadline);
}

net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, StatisticKey s,
                                                           std::string content, Arrival arrival,
                                                           std::optional<RetryPacing> pacing) {
  if (!arrival.time) (void)co_await store_tables(pool);  // a clock read lately comes with them
  arrival = complete_arrival(pool, arrival);
  StoreDeadline deadline = StoreDeadline::for_pool(pool, pacing);
  DailyRow row = daily_row("report_statistics", s,
                           {{"user_token", text_or_null(s.user_token)},
                            {"serial", s.serial},
                            {"statistic_type", s.statistic_type},
                            {"description", text_or_null(s.description)},
                            {"content", std::move(content), false}},
                           *arrival.time);
  row.check_failure = "Failed to check existing record: ";
  row.update_failure = "Failed to update statistics: ";
  row.insert_failure = "Failed to insert statistics: ";
  co_return co_await write_daily_row(pool, std::move(row), arrival.number, deadline);
}

}  // namespace brisvane::http_server_units::report
