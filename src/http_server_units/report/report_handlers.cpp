#include "http_server_units/report/report_handlers.h"

#include "http_server_units/report/income_analysis.h"
#include "http_server_units/report/report_cores.h"
#include "http_server_units/report/report_params.h"
#include "logs/logs.h"

namespace brisvane::http_server_units::report {

namespace {

int ret_of(const nlohmann::json& value, int fallback) {
  auto it = value.find("ret");
  if (it == value.end() || !it->is_number_integer()) return fallback;
  return it->get<int>();
}

std::string msg_of(const nlohmann::json& value, std::string_view fallback) {
  auto it = value.find("msg");
  if (it == value.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

}  // namespace

web::Response report_reply(const http_server::CoreReply& reply, std::string_view success_msg,
                           std::string_view failure_msg) {
  const auto& value = reply.value;
  if (!reply.ok) {
    return http_server::json_response(web::Status::internal_server_error,
                                      http_server::typed_reply(ret_of(value, -1), msg_of(value, failure_msg)));
  }
  std::optional<nlohmann::ordered_json> data;
  if (value.is_object() && value.contains("data")) data = nlohmann::ordered_json(value["data"]);
  return http_server::json_response(web::Status::ok,
                                    http_server::typed_reply(ret_of(value, 0), msg_of(value, success_msg), data));
}

net::awaitable<web::Response> get_report_records(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_report_records_core(app.db, read_typed_query(query_map(req.query), "reportType"));
  co_return report_reply(reply, "查询成功", "查询报告记录失败");
}

net::awaitable<web::Response> get_report_statistics(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_report_statistics_core(app.db, read_typed_query(query_map(req.query), "statisticType"));
  co_return report_reply(reply, "查询成功", "查询报告统计失败");
}

net::awaitable<web::Response> get_report_income(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_report_income_core(app.db, read_income_query(query_map(req.query)));
  co_return report_reply(reply, "查询成功", "查询报告收入失败");
}

net::awaitable<web::Response> get_report_cash(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_report_cash_core(app.db, read_cash_query(query_map(req.query)));
  if (reply.ok) co_return report_reply(reply, "查询成功", "查询报告现金失败");
  // The cash endpoint answers its failure with the whole failure value as text.
  std::string value = reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  logs::get(LOG_TARGET)->error("Failed to query report cash: {}", logs::esc(value));
  co_return http_server::json_response(web::Status::internal_server_error,
                                       http_server::typed_reply(-1, "查询报告现金失败: " + value));
}

net::awaitable<web::Response> get_report_income_analysis(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_report_income_analysis_core(app.db, read_income_analysis_query(query_map(req.query)));
  co_return report_reply(reply, "分析成功", "收入分析失败");
}

}  // namespace brisvane::http_server_units::report
