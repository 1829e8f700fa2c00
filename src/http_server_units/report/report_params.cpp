#include "http_server_units/report/report_params.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace brisvane::http_server_units::report {

namespace {

std::optional<std::string> value_of(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// A query value is a text; an unreadable number counts as absent, a flag is set only by "true".
struct QueryReader {
  const QueryMap& query;

  void operator()(std::string_view key, std::optional<std::string>& out) const { out = value_of(query, key); }
  void operator()(std::string_view key, std::optional<std::int32_t>& out) const {
    auto text = value_of(query, key);
    out = text ? parse_i32(*text) : std::nullopt;
  }
  void operator()(std::string_view key, std::optional<double>& out) const {
    auto text = value_of(query, key);
    out = text ? parse_finite_number(*text) : std::nullopt;
  }
  void operator()(std::string_view key, std::int32_t& out) const {
    std::optional<std::int32_t> value;
    (*this)(key, value);
    if (value) out = *value;
  }
  void operator()(std::string_view key, bool& out) const { out = value_of(query, key) == "true"; }
};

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
  describe_fields(q, type_key, QueryReader{query});
  return q;
}

IncomeQuery read_income_query(const QueryMap& query) {
  IncomeQuery q;
  describe_fields(q, QueryReader{query});
  return q;
}

CashQuery read_cash_query(const QueryMap& query) {
  CashQuery q;
  describe_fields(q, QueryReader{query});
  return q;
}

IncomeAnalysisQuery read_income_analysis_query(const QueryMap& query) {
  IncomeAnalysisQuery q;
  describe_fields(q, QueryReader{query});
  return q;
}

}  // namespace brisvane::http_server_units::report
