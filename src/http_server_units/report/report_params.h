// Reading the query values of the report endpoints: the query map (a key given twice keeps its last
// value), 32-bit integers and finite decimal numbers; an unreadable number counts as absent.
#pragma once

#include "http_server_units/report/report_queries.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::report {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// Decoded query pairs in order; a later pair replaces an earlier one of the same key.
QueryMap query_map(const std::vector<std::pair<std::string, std::string>>& pairs);

// An optional "+" or "-", then one or more ASCII digits, within the 32-bit range; nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text);
// Decimal notation with optional sign, fraction and exponent. "inf", "nan" and the like are refused:
// the database would compare them as 0.
std::optional<double> parse_finite_number(std::string_view text);

// `type_key`: "reportType" for the records, "statisticType" for the statistics.
TypedReportQuery read_typed_query(const QueryMap& query, std::string_view type_key);
IncomeQuery read_income_query(const QueryMap& query);
CashQuery read_cash_query(const QueryMap& query);
IncomeAnalysisQuery read_income_analysis_query(const QueryMap& query);

}  // namespace brisvane::http_server_units::report
