// HTTP handlers of the device tag endpoints (GET /get_device_tags, POST /save_device_tags,
// POST /delete_device_tags) and the display caption endpoints (GET /get_device_display_caption,
// POST /save_device_display_caption); replies are typed reply records.
#pragma once

#include "server_core/app_state.h"
#include "web/http.h"

#include <boost/asio/awaitable.hpp>

namespace brisvane::http_server_units::device {

namespace net = boost::asio;

net::awaitable<web::Response> get_device_tags(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> save_device_tags(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> delete_device_tags(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> get_device_display_caption(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> save_device_display_caption(web::Request& req, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::device
