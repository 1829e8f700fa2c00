#include "http_server_units/auth/login.h"

#include "http_server_units/auth/login_gate.h"
#include "http_server_units/auth/password.h"
#include "http_server_units/auth_middleware/auth_cache.h"
#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "http_server_units/auth/offload.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace brisvane::http_server_units::auth {

using http_server::CoreReply;

namespace {

constexpr const char* LOG_TARGET = "brisvane::http_server_units::auth";
constexpr const char* LOGIN_FAILED = "登录失败！";
constexpr const char* LOCKED_OUT = "登录失败次数过多，请10分钟后再试";
constexpr const char* REVOKE_FAILED = "登出失败：撤销token失败";

std::atomic<std::int64_t> REFUSAL_DELAY_MS{3000};

auto log() { return logs::get(LOG_TARGET); }

CoreReply failure(std::string msg) { return CoreReply::failure_msg(std::move(msg)); }

net::awaitable<void> wait_refusal_delay() {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, login_refusal_delay());
  boost::system::error_code ec;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
}

// A role cell as text; a NULL role (never written by this service) reads as empty.
std::string role_text(const db::Row& row, std::size_t i) { return row.opt<std::string>(i).value_or(""); }

std::string error_text(const std::exception& e) { return e.what(); }

// Writes of the HTTP login whose failure changes nothing in its reply.
net::awaitable<void> execute_quietly(const db::DbPool& pool, std::string sql, db::Params params) {
  try {
    (void)co_await pool.execute(std::move(sql), std::move(params));
  } catch (const std::exception&) {
  }
}

net::awaitable<void> clear_old_login_records(const db::DbPool& pool) {
  std::optional<std::string> error;
  try {
    (void)co_await pub_func::clear_expired_login_session(pool);
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  if (error) log()->error("Failed to clear expired login sessions: {}", logs::esc(*error));
}

// Clears the tokens `sql` selects. False when the statement failed (logged): the caller must not
// report a logout whose token still works.
net::awaitable<bool> revoke_tokens(const db::DbPool& pool, std::string sql, db::Params params) {
  std::optional<std::string> revoke_error;
  try {
    (void)co_await pool.execute(std::move(sql), std::move(params));
  } catch (const std::exception& e) {
    revoke_error = error_text(e);
  }
  auth_middleware::invalidate_auth_cache();
  if (revoke_error) log()->error("Failed to revoke user token: {}", logs::esc(*revoke_error));
  co_return !revoke_error;
}

}  // namespace

std::chrono::milliseconds login_refusal_delay() { return std::chrono::milliseconds(REFUSAL_DELAY_MS.load()); }

void set_login_refusal_delay(std::chrono::milliseconds delay) { REFUSAL_DELAY_MS.store(delay.count()); }

nlohmann::ordered_json TokenResponse::to_json() const {
  nlohmann::ordered_json out;
  out["ret"] = ret;
  out["msg"] = msg;
  if (user_token) out["userToken"] = *user_token;
  if (role) out["role"] = *role;
  return out;
}

net::awaitable<CoreReply> login_core(db::DbPool pool, std::string account_no, std::string password) {
  // The row is chosen by the account alone; the password is compared afterwards in constant time.
  std::optional<db::Row> row;
  try {
    db::Params params{account_no};
    auto result = co_await pool.query("SELECT id, role, password FROM users WHERE userNo = ? LIMIT 1",
                                      std::move(params));
    if (!result.rows.empty()) row = std::move(result.rows.front());
  } catch (const std::exception& e) {
    log()->error("Failed to query user: {}", logs::esc(e.what()));
  }
  PasswordCheck check;
  std::int64_t id = 0;
  std::string stored;
  if (row) {
    try {
      id = row->get<std::int64_t>(0);
      stored = row->opt<std::string>(2).value_or("");
    } catch (const std::exception& e) {
      log()->error("Failed to read user row: {}", logs::esc(e.what()));
      row.reset();
    }
  }
  {
    // An unknown account costs one hash as well, so timing does not tell which accounts exist.
    bool known = row.has_value();
    auto verify = [password, stored, known] {
      static const std::string STAND_IN = hash_password("stand-in password");
      auto result = verify_password(password, known ? stored : STAND_IN);
      return known ? result : PasswordCheck{};
    };
    check = co_await offload(std::move(verify));
  }
  if (!row || !check.ok) {
    log()->info(LOGIN_FAILED);
    co_return failure(LOGIN_FAILED);
  }

  std::string token = std::string(USER_TOKEN_PREFIX) + pub_func::generate_user_token();
  std::string role = role_text(*row, 1);
  std::optional<std::string> update_error;
  try {
    db::Params params{pub_func::token_digest(token), id};
    (void)co_await pool.execute("UPDATE users SET token = ? WHERE id = ?", std::move(params));
  } catch (const std::exception& e) {
    update_error = error_text(e);
  }
  // The account's earlier token is replaced: it must not keep passing from the cache.
  auth_middleware::invalidate_auth_cache();
  if (update_error) {
    log()->error("Failed to update user token: {}", logs::esc(*update_error));
    co_return failure("登录失败：更新token失败");
  }

  if (check.needs_rehash) {
    // Legacy digests are replaced on the first successful login; a concurrent password change wins.
    std::optional<std::string> rehash_error;
    try {
      auto hash = [password] { return hash_password(password); };
      std::string fresh = co_await offload(std::move(hash));
      db::Params params{fresh, id, stored};
      (void)co_await pool.execute("UPDATE users SET password = ? WHERE id = ? AND password = ?",
                                  std::move(params));
    } catch (const std::exception& e) {
      rehash_error = error_text(e);
    }
    if (rehash_error) log()->error("Failed to upgrade stored password: {}", logs::esc(*rehash_error));
  }

  co_return CoreReply::success({{"msg", "登录成功！"}, {"ret", 0}, {"role", role}, {"token", token}});
}

net::awaitable<CoreReply> logout_core(db::DbPool pool, std::string account_no) {
  std::optional<std::string> role;
  try {
    db::Params params{account_no};
    auto result = co_await pool.query("SELECT id, role FROM users WHERE userNo = ? LIMIT 1", std::move(params));
    if (!result.rows.empty()) role = role_text(result.rows.front(), 1);
  } catch (const std::exception&) {
  }
  if (!role) co_return failure("用户不存在");
  co_return CoreReply::success({{"msg", "登出成功！"}, {"ret", 0}, {"role", *role}});
}

net::awaitable<CoreReply> logout_revoking_account_token_core(db::DbPool pool, std::string account_no) {
  auto core = co_await logout_core(pool, account_no);
  if (!core.ok) co_return core;
  db::Params params{account_no};
  bool revoked = co_await revoke_tokens(pool, "UPDATE users SET token = NULL WHERE userNo = ?", std::move(params));
  if (!revoked) co_return failure(REVOKE_FAILED);
  co_return core;
}

net::awaitable<LoginOutcome> login_with_lockout(db::DbPool pool, std::string account_no, std::string password,
                                                LoginClient client) {
  log()->debug("login_info: {}", logs::esc(account_no));
  LoginOutcome outcome;
  {
    // Check, verify and record as one step per account and per address.
    std::vector<std::string> keys{"account:" + account_no, "ip:" + client.ip};
    auto guard = co_await login_gate().lock(std::move(keys));

    std::optional<std::int64_t> failures;
    std::optional<std::string> count_error;
    try {
      db::Params params{account_no, client.ip};
      auto result = co_await pool.query(
          "SELECT COUNT(*) FROM login_attempts WHERE (userNo = ? OR ip = ?) AND success = 0 AND deleted = 0 "
          "AND attemptTime > NOW() - INTERVAL 10 MINUTE",
          std::move(params));
      if (result.rows.empty()) throw db::DbError(db::DbErrorKind::Mapping, 0, "no row from the attempt count");
      failures = result.rows.front().get<std::int64_t>(0);
    } catch (const std::exception& e) {
      count_error = error_text(e);
    }

    if (!failures) {
      // Without the attempt count the lock-out cannot be decided: refuse.
      log()->error("Failed to count login attempts: {}", logs::esc(count_error.value_or("")));
      outcome.status = 401;
      outcome.reply = {-1, LOGIN_FAILED, std::nullopt, std::nullopt};
    } else if (*failures > LOCKOUT_FAILURE_LIMIT) {
      outcome.status = 429;
      outcome.reply = {-1, LOCKED_OUT, std::nullopt, std::nullopt};
    } else {
      auto core = co_await login_core(pool, account_no, password);
      if (!core.ok) {
        db::Params params{account_no, client.ip};
        co_await execute_quietly(pool, "INSERT INTO login_attempts (userNo, ip, success) VALUES (?, ?, 0)",
                                 std::move(params));
        outcome.status = 401;
        outcome.reply = {core.value.value("ret", -1), core.value.value("msg", std::string(LOGIN_FAILED)),
                         std::nullopt, std::nullopt};
      } else {
        db::Params clear_params{account_no};
        co_await execute_quietly(
            pool, "UPDATE login_attempts SET deleted = 1 WHERE userNo = ? AND success = 0 AND deleted = 0",
            std::move(clear_params));
        std::optional<std::string> record_error;
        try {
          db::Params params{account_no, std::int64_t{0}, client.address};
          (void)co_await pool.execute("INSERT INTO records (userNo, loginResult, loginIp) VALUES (?, ?, ?)",
                                      std::move(params));
        } catch (const std::exception& e) {
          record_error = error_text(e);
        }
        if (record_error) log()->error("Failed to insert login record: {}", logs::esc(*record_error));
        co_await clear_old_login_records(pool);
        db::Params attempt_params{account_no, client.ip};
        co_await execute_quietly(pool, "INSERT INTO login_attempts (userNo, ip, success) VALUES (?, ?, 1)",
                                 std::move(attempt_params));
        outcome.status = 200;
        outcome.token = core.value.value("token", std::string());
        outcome.role = core.value.value("role", std::string());
        outcome.reply = {core.value.value("ret", 0), core.value.value("msg", std::string()), outcome.token,
                         outcome.role};
      }
    }
  }
  if (outcome.status != 200) co_await wait_refusal_delay();
  co_return outcome;
}

net::awaitable<LogoutOutcome> logout_and_revoke(db::DbPool pool, std::string account_no,
                                                std::optional<std::string> caller_token_digest) {
  log()->debug("logout_info: {}", logs::esc(account_no));
  LogoutOutcome outcome;
  auto core = co_await logout_core(pool, account_no);
  if (!core.ok) {
    outcome.status = 403;
    outcome.reply = {core.value.value("ret", -1), core.value.value("msg", std::string("用户不存在")), std::nullopt,
                     std::nullopt};
    co_return outcome;
  }
  if (caller_token_digest && !caller_token_digest->empty()) {
    db::Params params{*caller_token_digest};
    bool revoked = co_await revoke_tokens(pool, "UPDATE users SET token = NULL WHERE token = ?", std::move(params));
    if (!revoked) {
      outcome.status = 403;
      outcome.reply = {-1, REVOKE_FAILED, std::nullopt, std::nullopt};
      co_return outcome;
    }
  }
  co_await clear_old_login_records(pool);
  outcome.status = 200;
  outcome.end_session = true;
  outcome.reply = {core.value.value("ret", 0), core.value.value("msg", std::string()), std::nullopt,
                   core.value.value("role", std::string())};
  co_return outcome;
}

}  // namespace brisvane::http_server_units::auth
