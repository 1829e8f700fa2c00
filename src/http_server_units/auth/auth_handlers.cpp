#include "http_server_units/auth/auth_handlers.h"

#include "http_server_units/auth/login.h"
#include "http_server_units/auth_middleware/auth_middleware.h"
#include "pub_func/pub_func.h"
#include "server_core/reply.h"

namespace brisvane::http_server_units::auth {

namespace {

web::SetCookie user_token_cookie(std::string value, long long max_age) {
  web::SetCookie cookie;
  cookie.name = "userToken";
  cookie.value = std::move(value);
  cookie.path = "/";
  cookie.http_only = true;
  cookie.max_age = max_age;
  return cookie;
}

}  // namespace

net::awaitable<web::Response> login(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<UserLoginRequest>(req);
  if (!body) co_return body.error_response();
  LoginClient client{req.peer_ip(), req.peer_address()};
  auto outcome = co_await login_with_lockout(app.db, body->account_no, body->password, std::move(client));

  auto response = http_server::json_response(static_cast<web::Status>(outcome.status), outcome.reply.to_json());
  if (outcome.status == 200 && outcome.token) {
    auto& session = req.session_ref();
    session.set_text("userToken", *outcome.token);
    session.set_text("userNo", body->account_no);
    session.set_text("userRole", outcome.role.value_or(""));
    response.cookies.push_back(user_token_cookie(*outcome.token, USER_TOKEN_COOKIE_MAX_AGE));
  }
  co_return response;
}

net::awaitable<web::Response> logout(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<UserLogoutRequest>(req);
  if (!body) co_return body.error_response();

  // The token that authenticated this request is the one revoked, whatever the body names.
  std::optional<std::string> digest;
  if (const auto* caller = req.local<auth_middleware::AuthUser>()) {
    digest = caller->token_digest;
  } else if (auto presented = auth_middleware::presented_token(req); !presented.empty()) {
    digest = pub_func::token_digest(presented);
  }
  auto outcome = co_await logout_and_revoke(app.db, body->account_no, std::move(digest));

  auto response = http_server::json_response(static_cast<web::Status>(outcome.status), outcome.reply.to_json());
  if (outcome.end_session) {
    auto& session = req.session_ref();
    session.remove("userToken");
    session.remove("userNo");
    session.remove("userRole");
    session.purge();
    response.cookies.push_back(user_token_cookie("", -1));
  }
  co_return response;
}

}  // namespace brisvane::http_server_units::auth
