// User management: the paged user list and add/update/delete of accounts. The cores are free of
// HTTP and shared with the MQTT commands; the access rules are checked by the HTTP handlers.
#pragma once

#include "mysql_process/db.h"
#include "server_core/core_reply.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::http_server_units::user {

namespace net = boost::asio;

// `ret`, `msg`, then `data` when present.
struct UserResponse {
  std::int32_t ret = 0;
  std::string msg;
  std::optional<nlohmann::json> data;
  nlohmann::ordered_json to_json() const;
};

// (page_num - 1) * page_size in 64 bits; never overflows for 32-bit inputs.
std::int64_t page_offset(std::int32_t page_size, std::int32_t page_num);
// ceil(total / page_size) as doubles, saturated to 32 bits (NaN gives 0).
std::int32_t total_pages(std::int64_t total, std::int32_t page_size);

// Rows of "SELECT id, userNo, userName, role, modifyTime" to user records
// {id, modifyTime (UTC+8 "%Y-%m-%d %H:%M:%S"), role, userName, userNo}.
nlohmann::json user_rows_to_json(const std::vector<db::Row>& rows);

// Success {data {pageNum, pageSize, records, total, totalPages}, msg "查询成功", ret 0};
// failure {data null, msg, ret -1}. A negative page size or offset gives an empty page.
net::awaitable<http_server::CoreReply> get_users_core(db::DbPool pool, std::optional<std::string> user_no,
                                                      std::optional<std::string> user_name,
                                                      std::optional<std::string> role, std::int32_t page_size,
                                                      std::int32_t page_num);

// Adds the account when `user_no` is new, else replaces its name, password and role (default "0").
// The password is stored as hash_password(password).
net::awaitable<http_server::CoreReply> add_or_update_user_core(db::DbPool pool, std::string user_no,
                                                               std::string user_name, std::string password,
                                                               std::optional<std::string> role);

net::awaitable<http_server::CoreReply> delete_user_core(db::DbPool pool, std::string user_no);

// A role text of the members '0', '1', '9' separated by commas ("0", "9", "0,9"), or empty.
bool is_role_list(std::string_view role);

enum class Access { Allowed, Forbidden, Unknown };

// May a caller with this role list accounts? Roles '0' (web) and '9' (administrator), not '1' (device).
bool may_list_users(const std::string& caller_role);

// May the caller change accounts? Once any account holds role '9', only such accounts may; before
// that, any authenticated caller (so the first administrator can be created). Reads the caller's
// row by its token digest. Unknown: the rule could not be read (the caller is refused).
net::awaitable<Access> user_admin_access(db::DbPool pool, std::string caller_token_digest);

}  // namespace brisvane::http_server_units::user
