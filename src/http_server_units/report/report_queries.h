// The inputs of the report query cores: plain values already read by the HTTP handlers or the MQTT
// commands. Times are UTC+8 texts "%Y-%m-%d %H:%M:%S"; an absent optional adds no condition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::report {

// The records and the statistics queries take the same filters; `type` is the report type of a
// record or the statistic type of a statistic.
struct TypedReportQuery {
  std::optional<std::string> device_id;
  std::optional<std::string> script_name;
  std::optional<std::string> type;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> content_keyword;
  std::int32_t page_size = 10;
  std::int32_t page_num = 1;
};
using RecordsQuery = TypedReportQuery;
using StatisticsQuery = TypedReportQuery;

struct IncomeQuery {
  std::optional<std::string> device_id;
  std::optional<std::string> script_name;
  std::optional<std::string> income_type;  // accepted and logged; the income tables hold no such column
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::int32_t page_size = 10;
  std::int32_t page_num = 1;
  std::optional<std::int32_t> coin;
  std::optional<std::int32_t> coin_ge;
  std::optional<std::int32_t> coin_le;
  std::optional<double> cash;  // a value that is not finite adds no condition
  std::optional<double> cash_ge;
  std::optional<double> cash_le;
  bool with_detail = false;  // true: report_income_history, false: the daily report_income
};

struct CashQuery {
  std::optional<std::string> device_id;
  std::optional<std::string> script_name;
  std::optional<std::string> origin;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> time;  // the stored `time` text, compared as text
  std::optional<std::string> time_ge;
  std::optional<std::string> time_le;
  std::optional<std::string> time_like;
  std::optional<double> change;  // a value that is not finite adds no condition
  std::optional<double> change_ge;
  std::optional<double> change_le;
  std::optional<double> balance;
  std::optional<double> balance_ge;
  std::optional<double> balance_le;
  bool with_detail = false;  // true: one record per row, false: grouped by device, script and `time`
  std::int32_t page_size = 10;
  std::int32_t page_num = 1;
};

struct IncomeAnalysisQuery {
  std::optional<std::string> device_id;
  std::optional<std::string> script_name;
  std::optional<std::string> time_type;  // "day", "week", "month" or "year"
  std::optional<std::string> start_time;  // required
  std::optional<std::string> end_time;    // required
};

}  // namespace brisvane::http_server_units::report
