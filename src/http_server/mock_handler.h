// The reply for paths without a route, and the diagnostic sink POST /mock.
#pragma once

#include "server_core/app_state.h"
#include "web/http.h"

namespace brisvane::http_server {

namespace net = boost::asio;

// 404 {"msg":"请求路径不存在","ret":-1}, after the Error line "未匹配的请求路径: METHOD PATH".
net::awaitable<web::Response> default_service(web::Request& req, const AppState& app);

// Logs the request line, headers (not Authorization/Cookie), cookies (not userToken/id) and the body
// text, then answers {"code":0,"data":null,"message":"mock已收到","success":true}.
net::awaitable<web::Response> mock_handler(web::Request& req, const AppState& app);

// A header value in debug form: in double quotes, '"' as \", bytes outside visible ASCII and TAB as
// \xNN (lower-case hex, no leading zeros).
std::string header_debug_form(std::string_view value);

}  // namespace brisvane::http_server
