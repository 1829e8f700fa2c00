// HTTP handlers of the report endpoints: each reads the query map, calls its core and answers 200 on
// success and 500 on failure (never 400: unreadable values take their defaults).
#pragma once

#include "server_core/app_state.h"
#include "server_core/reply.h"
#include "web/http.h"

#include <string_view>

namespace brisvane::http_server_units::report {

namespace net = boost::asio;

net::awaitable<web::Response> get_report_records(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> get_report_statistics(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> get_report_income(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> get_report_cash(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> get_report_income_analysis(web::Request& req, const http_server::AppState& app);

// The reply record {ret, msg, data} of a core's value: 200 with the value's data, or 500 without it;
// a `ret` or `msg` of the wrong type takes the endpoint's default.
web::Response report_reply(const http_server::CoreReply& reply, std::string_view success_msg,
                           std::string_view failure_msg);

}  // namespace brisvane::http_server_units::report
