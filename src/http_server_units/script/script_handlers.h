// HTTP handlers of GET /get_script_props, POST /save_script_props and POST /delete_script_props over
// the script-property cores; replies are typed reply records, 200 on success and 500 otherwise.
#pragma once

#include "server_core/app_state.h"
#include "web/http.h"

#include <boost/asio/awaitable.hpp>

namespace brisvane::http_server_units::script {

namespace net = boost::asio;

net::awaitable<web::Response> get_script_props(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> save_script_props(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> delete_script_props(web::Request& req, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::script
