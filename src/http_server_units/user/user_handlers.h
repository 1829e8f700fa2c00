// HTTP handlers of GET /user/get, POST /user/update and POST /user/delete over the user cores,
// with the access rules of the user endpoints.
#pragma once

#include "server_core/app_state.h"
#include "web/extract.h"
#include "web/http.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::user {

namespace net = boost::asio;

struct UserQueryRequest {
  std::optional<std::string> user_no;
  std::optional<std::string> user_name;
  std::optional<std::string> role;
  std::optional<std::int32_t> page_size;
  std::optional<std::int32_t> page_num;
};
inline auto describe(web::RecordTag<UserQueryRequest>) {
  return web::record<UserQueryRequest>(
      "UserQueryRequest", web::field("userNo", &UserQueryRequest::user_no),
      web::field("userName", &UserQueryRequest::user_name), web::field("role", &UserQueryRequest::role),
      web::field("pageSize", &UserQueryRequest::page_size), web::field("pageNum", &UserQueryRequest::page_num));
}

struct UserRequest {
  std::string user_no;
  std::string user_name;
  std::string password;
  std::optional<std::string> role;
};
inline auto describe(web::RecordTag<UserRequest>) {
  return web::record<UserRequest>("UserRequest", web::field("userNo", &UserRequest::user_no),
                                  web::field("userName", &UserRequest::user_name),
                                  web::field("password", &UserRequest::password),
                                  web::field("role", &UserRequest::role));
}

struct UserDeleteRequest {
  std::string user_no;
};
inline auto describe(web::RecordTag<UserDeleteRequest>) {
  return web::record<UserDeleteRequest>("UserDeleteRequest", web::field("userNo", &UserDeleteRequest::user_no));
}

net::awaitable<web::Response> get_users(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> add_or_update_user(web::Request& req, const http_server::AppState& app);
net::awaitable<web::Response> delete_user(web::Request& req, const http_server::AppState& app);

}  // namespace brisvane::http_server_units::user
