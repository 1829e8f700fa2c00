#include "http_server_units/user/user_handlers.h"

#include "http_server_units/auth_middleware/auth_middleware.h"
#include "http_server_units/user/user_core.h"
#include "logs/logs.h"
#include "server_core/reply.h"

namespace brisvane::http_server_units::user {

namespace {

web::Response reply(web::Status status, const CoreResult& result, bool with_data) {
  UserResponse out{result.value.value("ret", result.ok ? 0 : -1), result.value.value("msg", std::string()),
                   std::nullopt};
  if (with_data && result.value.contains("data")) out.data = result.value["data"];
  return http_server::json_response(status, out.to_json());
}

web::Response forbidden() {
  return http_server::json_response(web::Status::forbidden, UserResponse{-1, "权限不足", std::nullopt}.to_json());
}

// Once an administrator exists, only administrators change accounts.
net::awaitable<std::optional<web::Response>> refuse_unless_admin(web::Request& req,
                                                                 const http_server::AppState& app) {
  const auto* caller = req.local<auth_middleware::AuthUser>();
  if (caller == nullptr) co_return forbidden();
  auto access = co_await user_admin_access(app.db, caller->token_digest);
  if (access == Access::Allowed) co_return std::nullopt;
  if (access == Access::Forbidden) {
    logs::get("brisvane::http_server_units::user")
        ->warn("User change refused for account {}", logs::esc(caller->user_no));
    co_return forbidden();
  }
  co_return http_server::json_response(web::Status::internal_server_error,
                                       UserResponse{-1, "检查用户权限失败", std::nullopt}.to_json());
}

}  // namespace

net::awaitable<web::Response> get_users(web::Request& req, const http_server::AppState& app) {
  auto query = web::query<UserQueryRequest>(req);
  if (!query) co_return query.error_response();
  const auto* caller = req.local<auth_middleware::AuthUser>();
  if (caller == nullptr || !may_list_users(caller->role)) co_return forbidden();
  auto result = co_await get_users_core(app.db, query->user_no, query->user_name, query->role,
                                        query->page_size.value_or(10), query->page_num.value_or(1));
  if (result.ok) co_return reply(web::Status::ok, result, true);
  co_return reply(web::Status::internal_server_error, result, false);
}

net::awaitable<web::Response> add_or_update_user(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<UserRequest>(req);
  if (!body) co_return body.error_response();
  auto refusal = co_await refuse_unless_admin(req, app);
  if (refusal) co_return std::move(*refusal);
  auto result = co_await add_or_update_user_core(app.db, body->user_no, body->user_name, body->password, body->role);
  co_return reply(result.ok ? web::Status::ok : web::Status::internal_server_error, result, false);
}

net::awaitable<web::Response> delete_user(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<UserDeleteRequest>(req);
  if (!body) co_return body.error_response();
  auto refusal = co_await refuse_unless_admin(req, app);
  if (refusal) co_return std::move(*refusal);
  auto result = co_await delete_user_core(app.db, body->user_no);
  co_return reply(result.ok ? web::Status::ok : web::Status::internal_server_error, result, false);
}

}  // namespace brisvane::http_server_units::user
