#include "http_server_units/report/report_store.h"

#include "http_server_units/report/daily_row.h"

namespace brisvane::http_server_units::report {

namespace {

constexpr const char* STATISTIC_STORE = "保存统计信息";

// The failure text of a history INSERT that ended with `e` (its outcome open: naming the statistic).
std::string history_failure(std::string_view step, const StatisticKey& s, const std::exception& e, bool unknown) {
  std::string text(step);
  if (unknown) text += "(" + store_identity_text(s.device_id, s.script_name, s.serial) + ") ";
  return text + e.what();
}

net::awaitable<std::optional<std::string>> insert_history(const db::DbPool& pool, StatisticKey s,
                                                          std::string_view table, std::string sql, db::Params params,
                                                          std::vector<std::string_view> identity_columns,
                                                          std::string_view step, std::optional<RetryPacing> pacing) {
  std::optional<std::string> failure;
  try {
    RowIdentity identity{std::move(identity_columns), params};
    co_await insert_once(pool, table, sql, params, std::move(identity), STATISTIC_STORE, pacing);
  } catch (const OutcomeUnknown& e) {
    failure = history_failure(step, s, e, true);
  } catch (const std::exception& e) {
    failure = history_failure(step, s, e, false);
  }
  co_return failure;
}

DailyRow daily_row(std::string_view table, const StatisticKey& s, std::vector<DailyColumn> columns) {
  DailyRow row;
  row.table = table;
  row.device_id = s.device_id;
  row.script_name = s.script_name;
  row.columns = std::move(columns);
  row.identity = store_identity_text(s.device_id, s.script_name, s.serial);
  return row;
}

}  // namespace

net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, StatisticKey s,
                                                        std::int64_t coin, double cash, std::uint64_t arrival,
                                                        std::optional<RetryPacing> pacing) {
  if (arrival == 0) arrival = take_arrival();
  // Named: GCC 12 cannot take an initializer list inside a co_await's arguments.
  db::Params params{s.device_id, text_or_null(s.script_name), coin, cash, s.serial, text_or_null(s.description)};
  std::vector<std::string_view> identity{"device_id", "script_name", "coin", "cash", "serial", "description"};
  auto failure = co_await insert_history(
      pool, s, "report_income_history",
      "INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, description, createTime) "
      "VALUES (?, ?, ?, ?, ?, ?, NOW())",
      std::move(params), std::move(identity), "Failed to insert income history: ", pacing);
  if (failure) co_return failure;

  DailyRow row = daily_row("report_income", s, {{"coin", coin}, {"cash", cash}});
  row.create_time_now = true;
  row.check_failure = "Failed to check existing income record: ";
  row.update_failure = "Failed to update income record: ";
  row.insert_failure = "Failed to insert income record: ";
  co_return co_await write_daily_row(pool, std::move(row), arrival, pacing);
}

net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, StatisticKey s, CashEntry c) {
  db::Param balance = nullptr;
  if (c.balance) balance = *c.balance;
  db::Params params{s.device_id, text_or_null(s.script_name), c.time, c.change, balance, c.origin,
                    text_or_null(c.description)};
  std::vector<std::string_view> identity{"device_id", "script_name", "time", "change", "balance", "origin", "description"};
  co_return co_await insert_history(
      pool, s, "report_cash_history",
      "INSERT INTO report_cash_history (device_id, script_name, `time`, `change`, balance, origin, description, "
      "createTime) VALUES (?, ?, ?, ?, ?, ?, ?, NOW())",
      std::move(params), std::move(identity), "Failed to insert cash history: ", std::nullopt);
}

net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, StatisticKey s,
                                                           std::string content, std::uint64_t arrival,
                                                           std::optional<RetryPacing> pacing) {
  if (arrival == 0) arrival = take_arrival();
  DailyRow row = daily_row("report_statistics", s,
                           {{"user_token", text_or_null(s.user_token)},
                            {"serial", s.serial},
                            {"statistic_type", s.statistic_type},
                            {"description", text_or_null(s.description)},
                            {"content", std::move(content), false}});
  row.check_failure = "Failed to check existing record: ";
  row.update_failure = "Failed to update statistics: ";
  row.insert_failure = "Failed to insert statistics: ";
  co_return co_await write_daily_row(pool, std::move(row), arrival, pacing);
}

}  // namespace brisvane::http_server_units::report
