#include "http_server_units/report/report_params.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace brisvane::http_server_units::report {

namespace {

std::optional<std::string> text(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int32_t> integer(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return parse_i32(it->second);
}

std::optional<double> number(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return parse_finite_number(it->second);
}

bool flag(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  return it != query.end() && it->second == "true";
}

void read_page(const QueryMap& query, std::int32_t& page_size, std::int32_t& page_num) {
  page_size = integer(query, "pageSize").value_or(10);
  page_num = integer(query, "pageNum").value_or(1);
}

}  // namespace

QueryMap query_map(const std::vector<std::pair<std::string, std::string>>& pairs) {
  QueryMap out;
  for (const auto& [key, value] : pairs) out[key] = value;
  return out;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars takes a "-" but no "+".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_finite_number(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

TypedReportQuery read_typed_query(const QueryMap& query, std::string_view type_key) {
  TypedReportQuery q;
  q.device_id = text(query, "deviceId");
  q.script_name = text(query, "scriptName");
  q.type = text(query, type_key);
  q.start_time = text(query, "startTime");
  q.end_time = text(query, "endTime");
  q.content_keyword = text(query, "contentKeyword");
  read_page(query, q.page_size, q.page_num);
  return q;
}

IncomeQuery read_income_query(const QueryMap& query) {
  IncomeQuery q;
  q.device_id = text(query, "deviceId");
  q.script_name = text(query, "scriptName");
  q.income_type = text(query, "incomeType");
  q.start_time = text(query, "startTime");
  q.end_time = text(query, "endTime");
  read_page(query, q.page_size, q.page_num);
  q.coin = integer(query, "coin");
  q.coin_ge = integer(query, "coin_ge");
  q.coin_le = integer(query, "coin_le");
  q.cash = number(query, "cash");
  q.cash_ge = number(query, "cash_ge");
  q.cash_le = number(query, "cash_le");
  q.with_detail = flag(query, "withDetail");
  return q;
}

CashQuery read_cash_query(const QueryMap& query) {
  CashQuery q;
  q.device_id = text(query, "deviceId");
  q.script_name = text(query, "scriptName");
  q.origin = text(query, "origin");
  q.start_time = text(query, "startTime");
  q.end_time = text(query, "endTime");
  q.time = text(query, "time");
  q.time_ge = text(query, "time_ge");
  q.time_le = text(query, "time_le");
  q.time_like = text(query, "time_like");
  q.change = number(query, "change");
  q.change_ge = number(query, "change_ge");
  q.change_le = number(query, "change_le");
  q.balance = number(query, "balance");
  q.balance_ge = number(query, "balance_ge");
  q.balance_le = number(query, "balance_le");
  q.with_detail = flag(query, "withDetail");
  read_page(query, q.page_size, q.page_num);
  return q;
}

IncomeAnalysisQuery read_income_analysis_query(const QueryMap& query) {
  IncomeAnalysisQuery q;
  q.device_id = text(query, "deviceId");
  q.script_name = text(query, "scriptName");
  q.time_type = text(query, "timeType");
  q.start_time = text(query, "startTime");
  q.end_time = text(query, "endTime");
  return q;
}

}  // namespace brisvane::http_server_units::report
