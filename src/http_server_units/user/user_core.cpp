#include "http_server_units/user/user_core.h"

#include "http_server_units/auth/password.h"
#include "http_server_units/auth_middleware/auth_cache.h"
#include "logs/logs.h"
#include "http_server_units/auth/offload.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

namespace brisvane::http_server_units::user {

using http_server::CoreReply;

namespace {

constexpr const char* LOG_TARGET = "brisvane::http_server_units::user";

auto log() { return logs::get(LOG_TARGET); }

CoreReply failure(std::string msg) { return CoreReply::failure_msg(std::move(msg)); }

CoreReply success(std::string msg) { return CoreReply::success_msg(std::move(msg)); }

std::string error_text(const std::exception& e) { return e.what(); }

// A UTC instant shifted to UTC+8 as "%Y-%m-%d %H:%M:%S".
std::string china_time_text(std::chrono::sys_time<std::chrono::microseconds> utc) {
  using namespace std::chrono;
  auto shifted = floor<seconds>(utc) + hours(8);
  auto day = floor<days>(shifted);
  year_month_day ymd{day};
  hh_mm_ss hms{shifted - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

bool is_role_list(std::string_view role) {
  if (role.empty()) return true;  // the empty set
  std::size_t start = 0;
  while (start <= role.size()) {
    std::size_t end = role.find(',', start);
    if (end == std::string_view::npos) end = role.size();
    auto member = role.substr(start, end - start);
    if (member != "0" && member != "1" && member != "9") return false;
    start = end + 1;
  }
  return true;
}

nlohmann::ordered_json UserResponse::to_json() const {
  nlohmann::ordered_json out;
  out["ret"] = ret;
  out["msg"] = msg;
  if (data) out["data"] = *data;
  return out;
}

std::int64_t page_offset(std::int32_t page_size, std::int32_t page_num) {
  return (static_cast<std::int64_t>(page_num) - 1) * static_cast<std::int64_t>(page_size);
}

std::int32_t total_pages(std::int64_t total, std::int32_t page_size) {
  double pages = std::ceil(static_cast<double>(total) / static_cast<double>(page_size));
  if (std::isnan(pages)) return 0;
  if (pages >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (pages <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(pages);
}

nlohmann::json user_rows_to_json(const std::vector<db::Row>& rows) {
  auto records = nlohmann::json::array();
  for (const auto& row : rows) {
    auto modified = row.time(4);
    records.push_back(nlohmann::json{
        {"id", row.get<std::int64_t>(0)},
        {"modifyTime", modified ? china_time_text(*modified) : std::string()},
        {"role", row.opt<std::string>(3).value_or("")},
        {"userName", row.opt<std::string>(2).value_or("")},
        {"userNo", row.opt<std::string>(1).value_or("")},
    });
  }
  return records;
}

net::awaitable<CoreReply> get_users_core(db::DbPool pool, std::optional<std::string> user_no,
                                         std::optional<std::string> user_name, std::optional<std::string> role,
                                         std::int32_t page_size, std::int32_t page_num) {
  std::string filters;
  db::Params params;
  if (user_no) {
    filters += " AND userNo LIKE ?";
    params.emplace_back("%" + *user_no + "%");
  }
  if (user_name) {
    filters += " AND userName LIKE ?";
    params.emplace_back("%" + *user_name + "%");
  }
  if (role) {
    filters += " AND role = ?";
    params.emplace_back(*role);
  }

  std::int64_t total = 0;
  std::optional<std::string> error;
  try {
    auto result = co_await pool.query("SELECT COUNT(*) AS total FROM users WHERE 1=1" + filters, params);
    if (result.rows.empty()) throw db::DbError(db::DbErrorKind::Mapping, 0, "no row from the user count");
    total = result.rows.front().get<std::int64_t>(0);
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  if (error) {
    log()->error("Failed to count users: {}", logs::esc(*error));
    co_return CoreReply::failure({{"data", nullptr}, {"msg", "统计用户失败: " + *error}, {"ret", -1}});
  }

  auto records = nlohmann::json::array();
  std::int64_t offset = page_offset(page_size, page_num);
  // A negative size or offset selects nothing; the database would refuse it.
  if (page_size > 0 && offset >= 0) {
    db::Params page_params = params;
    page_params.emplace_back(static_cast<std::int64_t>(page_size));
    page_params.emplace_back(offset);
    try {
      auto result = co_await pool.query("SELECT id, userNo, userName, role, modifyTime FROM users WHERE 1=1" +
                                            filters + " ORDER BY modifyTime DESC, id DESC LIMIT ? OFFSET ?",
                                        page_params);
      records = user_rows_to_json(result.rows);
    } catch (const std::exception& e) {
      error = error_text(e);
    }
    if (error) {
      log()->error("Failed to query users: {}", logs::esc(*error));
      co_return CoreReply::failure({{"data", nullptr}, {"msg", "查询用户失败: " + *error}, {"ret", -1}});
    }
  }

  nlohmann::json data{{"pageNum", page_num},
                      {"pageSize", page_size},
                      {"records", std::move(records)},
                      {"total", total},
                      {"totalPages", total_pages(total, page_size)}};
  co_return CoreReply::success({{"data", std::move(data)}, {"msg", "查询成功"}, {"ret", 0}});
}

net::awaitable<CoreReply> add_or_update_user_core(db::DbPool pool, std::string user_no, std::string user_name,
                                                  std::string password, std::optional<std::string> role) {
  bool exists = false;
  std::optional<std::string> error;
  try {
    db::Params params{user_no};
    auto result = co_await pool.query("SELECT id FROM users WHERE userNo = ? LIMIT 1", std::move(params));
    exists = !result.rows.empty();
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  if (error) {
    log()->error("Failed to check user existence: {}", logs::esc(*error));
    co_return failure("检查用户是否存在失败: " + *error);
  }

  std::string role_text = role.value_or("0");
  std::string fail_prefix = "添加用户失败: ";
  std::string fail_log = "Failed to add user: {}";
  std::string done = "添加用户成功";
  if (exists) {
    fail_prefix = "更新用户失败: ";
    fail_log = "Failed to update user: {}";
    done = "更新用户成功";
  }
  std::string stored;
  // The column is a SET: a text that names no member is read as a bit mask ("4" would mean '9').
  if (!is_role_list(role_text)) error = "role must be a list of 0, 1 and 9";
  if (!error) {
    try {
      auto hash = [password] { return auth::hash_password(password); };
      stored = co_await auth::offload(std::move(hash));
    } catch (const std::exception& e) {
      error = error_text(e);
    }
  }
  if (!error) {
    try {
      if (exists) {
        db::Params params{user_name, stored, role_text, user_no};
        (void)co_await pool.execute("UPDATE users SET userName = ?, password = ?, role = ? WHERE userNo = ?",
                                    std::move(params));
      } else {
        db::Params params{user_no, user_name, stored, role_text};
        (void)co_await pool.execute("INSERT INTO users (userNo, userName, password, role) VALUES (?, ?, ?, ?)",
                                    std::move(params));
      }
    } catch (const std::exception& e) {
      error = error_text(e);
    }
    // A changed role must reach the next request of the account's token.
    auth_middleware::invalidate_auth_cache();
  }
  if (error) {
    log()->error(fmt::runtime(fail_log), logs::esc(*error));
    co_return failure(fail_prefix + *error);
  }
  co_return success(done);
}

net::awaitable<CoreReply> delete_user_core(db::DbPool pool, std::string user_no) {
  std::optional<std::string> error;
  try {
    db::Params params{user_no};
    (void)co_await pool.execute("DELETE FROM users WHERE userNo = ?", std::move(params));
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  auth_middleware::invalidate_auth_cache();
  if (error) {
    log()->error("Failed to delete user: {}", logs::esc(*error));
    co_return failure("删除用户失败: " + *error);
  }
  co_return success("删除用户成功");
}

bool may_list_users(const std::string& caller_role) {
  // A role cell is a SET: members separated by commas.
  std::size_t start = 0;
  while (start <= caller_role.size()) {
    std::size_t end = caller_role.find(',', start);
    if (end == std::string::npos) end = caller_role.size();
    std::string_view member(caller_role.data() + start, end - start);
    if (member == "0" || member == "9") return true;
    start = end + 1;
  }
  return false;
}

net::awaitable<Access> user_admin_access(db::DbPool pool, std::string caller_token_digest) {
  std::optional<Access> access;
  try {
    db::Params params{caller_token_digest};
    auto result = co_await pool.query(
        "SELECT (SELECT COUNT(*) FROM users WHERE FIND_IN_SET('9', role) > 0), "
        "(SELECT COUNT(*) FROM users WHERE token = ? AND FIND_IN_SET('9', role) > 0)",
        std::move(params));
    if (result.rows.empty()) throw db::DbError(db::DbErrorKind::Mapping, 0, "no row from the administrator check");
    auto admins = result.rows.front().get<std::int64_t>(0);
    auto caller_is_admin = result.rows.front().get<std::int64_t>(1) > 0;
    access = (admins == 0 || caller_is_admin) ? Access::Allowed : Access::Forbidden;
  } catch (const std::exception& e) {
    log()->error("Failed to check administrator rights: {}", logs::esc(e.what()));
  }
  co_return access.value_or(Access::Unknown);
}

}  // namespace brisvane::http_server_units::user
