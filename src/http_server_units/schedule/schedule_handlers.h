// HTTP handlers of POST /task_scheduler/{start,stop,query,auto_scheduling,cmd}: read the body,
// call the core, answer 200 for a success value and 500 for a failure value.
#pragma once

#include "server_core/app_state.h"
#include "web/http.h"

#include <boost/asio/awaitable.hpp>

namespace brisvane::http_server_units::schedule {

namespace net = boost::asio;

net::awaitable<web::Response> task_scheduler_start(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> task_scheduler_stop(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> task_scheduler_query(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> task_scheduler_auto_scheduling(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> task_scheduler_cmd(web::Request& req, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::schedule
