// The writes of the report tables (report_records, the daily report_income and report_statistics
// rows, the income and cash histories), beside the queries that read them: every statistic is stored
// as its kind says or fails with its own text. Callers map their messages to these rows; nothing here
// knows where a row came from.
#pragma once

#include "http_server_units/report/arrival.h"
#include "http_server_units/report/insert_once.h"
#include "http_server_units/report/report_batch.h"
#include "http_server_units/report/store_deadline.h"
#include "http_server_units/report/store_tables.h"
#include "http_server_units/report/store_values.h"
#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::report {

// The columns a statistic writes into each of its tables.
struct StatisticKey {
  std::string device_id;
  std::optional<std::string> user_token;
  std::optional<std::string> script_name;
  std::string serial;
  std::string statistic_type;
  std::optional<std::string> description;
};

// One row of report_cash_history.
struct CashEntry {
  std::string time;
  double change = 0;
  std::optional<double> balance;
  std::string origin;
  std::optional<std::string> description;
};

// The statistic stores (each owns what it is given): the failure text, or nothing when stored. `arrival`
// is the statistic's (take_arrival when its frame was read; what it lacks is taken when the store
// starts): its number orders the figures of its daily row (see write_daily_row), its time is the
// createTime of the rows it inserts and their day. One deadline (paced by `pacing`, by default the
// pool's) bounds all the store's retries.
// report_income_history, then the day's report_income row.
net::awaitable<std::optional<std::string>> store_income(const db::DbPool& pool, StatisticKey key,
                                                        std::int64_t coin, double cash, Arrival arrival = {},
                                                        std::optional<RetryPacing> pacing = {});
// report_cash_history.
net::awaitable<std::optional<std::string>> store_cash(const db::DbPool& pool, StatisticKey key,
                                                      CashEntry entry);
// The day's report_statistics row with `content` (compact JSON).
net::awaitable<std::optional<std::string>> store_statistic(const db::DbPool& pool, StatisticKey key,
                                                           std::string content, Arrival arrival = {},
                                                           std::optional<RetryPacing> pacing = {});

}  // namespace brisvane::http_server_units::report
