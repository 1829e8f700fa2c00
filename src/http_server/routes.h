// The route table of the HTTP application, in registration order.
#pragma once

#include "server_core/app_state.h"
#include "web/router.h"

#include <string>

namespace brisvane::http_server {

namespace net = boost::asio;

// The signature of every unit handler.
using UnitHandler = net::awaitable<web::Response> (*)(web::Request& req, const AppState& app);

// Binds a unit handler to the application data.
web::Handler bind(const AppState& app, UnitHandler handler);

// Registers every row of the table (and the default service) on `router`.
void add_routes(web::Router& router, const AppState& app, const std::string& web_dir);

}  // namespace brisvane::http_server
