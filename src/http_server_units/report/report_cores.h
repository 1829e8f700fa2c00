// The paged report queries (records, statistics, income, cash) and their row conversions, shared by
// the HTTP endpoints and the MQTT commands. Tables hold UTC; rows show their times in UTC+8.
#pragma once

#include "http_server_units/report/report_queries.h"
#include "mysql_process/db.h"
#include "server_core/reply.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;
using http_server::CoreReply;

inline constexpr const char* LOG_TARGET = "brisvane::http_server_units::report";

// Success {data: page object, msg "查询成功", ret 0}; failure {data null, msg, ret -1} (income: no
// `data` key). Each statement failure is logged once here. The page object holds pageNum, pageSize,
// records, total, totalPages (cash adds summary).
net::awaitable<CoreReply> get_report_records_core(DbPool pool, RecordsQuery query);
net::awaitable<CoreReply> get_report_statistics_core(DbPool pool, StatisticsQuery query);
net::awaitable<CoreReply> get_report_income_core(DbPool pool, IncomeQuery query);
net::awaitable<CoreReply> get_report_cash_core(DbPool pool, CashQuery query);

// Rows of the page statements, columns found by name. A user token is answered masked.
nlohmann::json report_records_rows_to_json(const db::QueryResult& result);
nlohmann::json report_statistics_rows_to_json(const db::QueryResult& result);
// `with_detail`: rows of report_income_history, which has no modifyTime: it is null in every record.
nlohmann::json report_income_rows_to_json(const db::QueryResult& result, bool with_detail);
nlohmann::json report_cash_rows_to_json(const db::QueryResult& result);

// A UTC instant 8 hours later as "%Y-%m-%d %H:%M:%S".
std::string east8_text(std::chrono::sys_time<std::chrono::microseconds> utc);
// The bound text of a number filter: exactly two digits after the point.
std::string two_decimals_text(double value);
// x * 100 rounded to the nearest integer, halves away from zero, divided by 100.
double round_cents(double value);

}  // namespace brisvane::http_server_units::report
