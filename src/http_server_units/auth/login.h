// Login with lock-out and logout: the HTTP-free cores (shared with the MQTT commands) and the
// database side of the HTTP login/logout (lock-out, attempt and login records, token revocation).
#pragma once

#include "mysql_process/db.h"
#include "server_core/core_reply.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace brisvane::http_server_units::auth {

namespace net = boost::asio;

inline constexpr const char* USER_TOKEN_PREFIX = "PELLAR";
inline constexpr int LOCKOUT_FAILURE_LIMIT = 4;  // more failures than this within 10 minutes lock

// The wait before a refused login is answered (3 s; tests shorten it).
std::chrono::milliseconds login_refusal_delay();
void set_login_refusal_delay(std::chrono::milliseconds delay);

// Checks the password of `account_no`, issues a new token and stores its digest in the account's
// row. Success {msg "登录成功！", ret 0, role, token}: the token itself, returned only here.
// Failure {msg, ret -1}. No lock-out, no delay, no attempt or login record.
net::awaitable<http_server::CoreReply> login_core(db::DbPool pool, std::string account_no,
                                                  std::string password);

// Success {msg "登出成功！", ret 0, role}; failure {msg "用户不存在", ret -1}. Writes nothing.
net::awaitable<http_server::CoreReply> logout_core(db::DbPool pool, std::string account_no);

// The logout of a caller that holds no token of its own (the MQTT command): logout_core, then the
// account's stored token is revoked, as the HTTP logout revokes the caller's. A failed revocation is
// the failure {msg "登出失败：撤销token失败", ret -1}.
net::awaitable<http_server::CoreReply> logout_revoking_account_token_core(db::DbPool pool,
                                                                          std::string account_no);

// `ret`, `msg`, then `userToken` and `role` when present.
struct TokenResponse {
  std::int32_t ret = 0;
  std::string msg;
  std::optional<std::string> user_token;
  std::optional<std::string> role;
  nlohmann::ordered_json to_json() const;
};

struct LoginClient {
  std::string ip;       // IP text alone, for login_attempts.ip
  std::string address;  // "ip:port", for records.loginIp
};

struct LoginOutcome {
  unsigned status = 401;
  TokenResponse reply;
  std::optional<std::string> token;  // set on success: goes into the session and the cookie
  std::optional<std::string> role;
};

// The HTTP login without its session and cookie: lock-out (failing closed), the core, the attempt
// and login records and the clean-up, serialised per account and per address; a refusal is
// answered after login_refusal_delay().
net::awaitable<LoginOutcome> login_with_lockout(db::DbPool pool, std::string account_no, std::string password,
                                                LoginClient client);

struct LogoutOutcome {
  unsigned status = 403;
  TokenResponse reply;
  bool end_session = false;  // success: purge the session and clear the cookie
};

// The HTTP logout without its session and cookie: the core, then the revocation of the token
// that authenticated the request (by its digest) and the clean-up of old login records.
net::awaitable<LogoutOutcome> logout_and_revoke(db::DbPool pool, std::string account_no,
                                                std::optional<std::string> caller_token_digest);

}  // namespace brisvane::http_server_units::auth
