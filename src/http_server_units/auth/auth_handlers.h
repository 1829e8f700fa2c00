// HTTP handlers of POST /login and POST /logout over the login cores: session keys, the
// `userToken` cookie and the TokenResponse replies.
#pragma once

#include "server_core/app_state.h"
#include "web/extract.h"
#include "web/http.h"

#include <optional>
#include <string>

namespace brisvane::http_server_units::auth {

namespace net = boost::asio;

struct UserLoginRequest {
  std::string account_no;
  std::string password;
};
inline auto describe(web::RecordTag<UserLoginRequest>) {
  return web::record<UserLoginRequest>("UserLoginRequest", web::field("accountNo", &UserLoginRequest::account_no),
                                       web::field("password", &UserLoginRequest::password));
}

struct UserLogoutRequest {
  std::string account_no;
  std::optional<std::string> user_token;
};
inline auto describe(web::RecordTag<UserLogoutRequest>) {
  return web::record<UserLogoutRequest>("UserLogoutRequest",
                                        web::field("accountNo", &UserLogoutRequest::account_no),
                                        web::field("userToken", &UserLogoutRequest::user_token));
}

inline constexpr long long USER_TOKEN_COOKIE_MAX_AGE = 604800;

net::awaitable<web::Response> login(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> logout(web::Request& req, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::auth
