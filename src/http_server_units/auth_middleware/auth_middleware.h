// The authentication layer in front of the router: public prefixes on the raw path, token from the
// session, the cookie or the Authorization header, checked against users.token by its digest.
#pragma once

#include "http_server/app_state.h"
#include "web/router.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::http_server_units::auth_middleware {

namespace net = boost::asio;

// The authenticated caller, in the request's typed slot (`req.local<AuthUser>()`) after a checked
// request passed; absent on public routes.
struct AuthUser {
  std::string user_no;
  std::string role;          // "0", "1" or "9"
  std::string token_digest;  // pub_func::token_digest of the presented token
};

// Method "GET" with "/web", "/mock", "/talk" or method "POST" with "/login", "/web", "/mock" as a
// byte prefix of the raw path.
bool is_public(std::string_view method, std::string_view raw_path);

// The token the request presents: session `userToken` (when readable and present, even empty), else
// cookie `userToken` (even empty), else the whole first Authorization value (empty when it holds a byte
// outside TAB and 0x20-0x7E).
std::string presented_token(web::Request& req);

// The reject reply: status 200, {"code":401,"message":"无效的用户token！","success":false}.
web::Response reject_response();

// The middleware layer. `app.db` empty answers 500 "数据库连接池未配置".
web::Middleware make_auth_middleware(http_server::AppState app);

}  // namespace brisvane::http_server_units::auth_middleware
