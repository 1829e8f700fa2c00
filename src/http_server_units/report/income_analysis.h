// The income analysis: per device, script and period (UTC day, ISO week, month or year), the first
// and last cash and coin values of the period and the sums of their rises and falls between reports.
#pragma once

#include "http_server_units/report/income_periods.h"
#include "http_server_units/report/report_queries.h"
#include "mysql_process/db.h"
#include "server_core/reply.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

// Success {data {recordCount, records, timeType}, msg "分析成功", ret 0}; failure {data null, msg, ret -1}.
net::awaitable<http_server::CoreReply> get_report_income_analysis_core(DbPool pool, IncomeAnalysisQuery query);

// The answer item: keys in byte order, cash figures as floating-point numbers.
nlohmann::json income_item_json(const IncomeData& item);

}  // namespace brisvane::http_server_units::report
