// HTTP handlers of the device endpoints: script packages, running tasks, test start/stop, device scan
// and device schedules. Thin: they read the request, call the core and map its reply.
#pragma once

#include "server_core/app_state.h"
#include "web/http.h"

#include <boost/asio/awaitable.hpp>

namespace brisvane::http_server {

namespace net = boost::asio;

using UnitHandlerPtr = net::awaitable<web::Response> (*)(web::Request& req, const AppState& app);

net::awaitable<web::Response> list_air_scripts(web::Request& req, const AppState& app);
net::awaitable<web::Response> get_device_tasks(web::Request& req, const AppState& app);
net::awaitable<web::Response> start_test_get(web::Request& req, const AppState& app);
net::awaitable<web::Response> start_test_post(web::Request& req, const AppState& app);
net::awaitable<web::Response> stop_test_get(web::Request& req, const AppState& app);
net::awaitable<web::Response> stop_test_post(web::Request& req, const AppState& app);
net::awaitable<web::Response> scan_devices_post(web::Request& req, const AppState& app);
net::awaitable<web::Response> scan_devices_get(web::Request& req, const AppState& app);
net::awaitable<web::Response> save_device_props(web::Request& req, const AppState& app);
net::awaitable<web::Response> delete_device_props(web::Request& req, const AppState& app);
net::awaitable<web::Response> get_device_props(web::Request& req, const AppState& app);

// The device scan as the HTTP endpoints answer it (200 success, 500 failure).
net::awaitable<web::Response> handle_scan_devices(db::DbPool pool);

}  // namespace brisvane::http_server
