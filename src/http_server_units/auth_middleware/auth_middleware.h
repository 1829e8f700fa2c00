// The authentication layer in front of the router: public prefixes on the raw path, token from the
// session, the cookie or the Authorization header, checked against users.token by its digest; a
// successful lookup is reused from AuthCache for its short lifetime.
#pragma once

#include "http_server_units/auth_middleware/auth_cache.h"
#include "server_core/app_state.h"
#include "web/router.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::http_server_units::auth_middleware {

namespace net = boost::asio;

// Method "GET" with "/web", "/mock", "/talk" or method "POST" with "/login", "/web", "/mock" as a
// byte prefix of the raw path.
bool is_public(std::string_view method, std::string_view raw_path);

// The token the request presents: session `userToken` (when readable and present, even empty), else
// cookie `userToken` (even empty), else the whole first Authorization value (empty when it holds a byte
// outside TAB and 0x20-0x7E).
std::string presented_token(web::Request& req);

// The reject reply: status 200, {"code":401,"message":"无效的用户token！","success":false}.
web::Response reject_response();

// The middleware layer. `app.db` empty answers 500 "数据库连接池未配置". A token found in `cache`
// passes without a query; a successful lookup is kept there. `cache` must outlive the layer.
web::Middleware make_auth_middleware(http_server::AppState app, AuthCache& cache = auth_cache());

}  // namespace brisvane::http_server_units::auth_middleware
