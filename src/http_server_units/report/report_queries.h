// The inputs of the report query cores, each described once by its query keys: the HTTP handlers
// read them from the query string, the MQTT commands from `extra`, both through `describe_fields`.
// Times are UTC+8 texts "%Y-%m-%d %H:%M:%S"; an absent optional adds no condition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The query keys of each record: `field(key, member)` for each. A reader supplies `field` for the
// member types used here (std::optional of text, 32-bit integer or number; a 32-bit integer that keeps
// its default when absent; a flag), with its own rule for unreadable values.
template <class Q, class F>
void describe_filters(Q& q, F& field) {
  field("deviceId", q.device_id);
  field("scriptName", q.script_name);
  field("startTime", q.start_time);
  field("endTime", q.end_time);
}

template <class Q, class F>
void describe_page(Q& q, F& field) {
  field("pageSize", q.page_size);
  field("pageNum", q.page_num);
}

template <class F>
void describe_fields(TypedReportQuery& q, std::string_view type_key, F field) {
  describe_filters(q, field);
  describe_page(q, field);
  field(type_key, q.type);
  field("contentKeyword", q.content_keyword);
}

// A key and the member it fills.
template <class M>
using KeyOf = std::pair<const char*, M*>;
using TextKey = KeyOf<std::optional<std::string>>;
using IntKey = KeyOf<std::optional<std::int32_t>>;
using NumberKey = KeyOf<std::optional<double>>;

template <class F>
void describe_fields(IncomeQuery& q, F field) {
  describe_filters(q, field);
  describe_page(q, field);
  field("incomeType", q.income_type);
  field("withDetail", q.with_detail);
  for (auto [key, member] : {IntKey{"coin", &q.coin}, IntKey{"coin_ge", &q.coin_ge}, IntKey{"coin_le", &q.coin_le}}) {
    field(key, *member);
  }
  for (auto [key, member] :
       {NumberKey{"cash", &q.cash}, NumberKey{"cash_ge", &q.cash_ge}, NumberKey{"cash_le", &q.cash_le}}) {
    field(key, *member);
  }
}

template <class F>
void describe_fields(CashQuery& q, F field) {
  describe_filters(q, field);
  describe_page(q, field);
  field("origin", q.origin);
  field("withDetail", q.with_detail);
  for (auto [key, member] : {TextKey{"time", &q.time}, TextKey{"time_ge", &q.time_ge}, TextKey{"time_le", &q.time_le},
                             TextKey{"time_like", &q.time_like}}) {
    field(key, *member);
  }
  for (auto [key, member] : {NumberKey{"change", &q.change}, NumberKey{"change_ge", &q.change_ge},
                             NumberKey{"change_le", &q.change_le}, NumberKey{"balance", &q.balance},
                             NumberKey{"balance_ge", &q.balance_ge}, NumberKey{"balance_le", &q.balance_le}}) {
    field(key, *member);
  }
}

template <class F>
void describe_fields(IncomeAnalysisQuery& q, F field) {
  describe_filters(q, field);
  field("timeType", q.time_type);
}

}  // namespace brisvane::http_server_units::report
