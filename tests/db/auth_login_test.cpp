// Login, lock-out and logout against a real database.
#include "http_server_units/auth/login.h"
#include "http_server_units/auth/password.h"
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>

namespace auth = brisvane::http_server_units::auth;
namespace test = brisvane::test;
namespace db = brisvane::db;
using namespace std::chrono_literals;

namespace {

constexpr const char* LOCKED = "登录失败次数过多，请10分钟后再试";

class AuthLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database_ = std::make_unique<test::TestDatabase>(); }
  static void TearDownTestSuite() { database_.reset(); }

  void SetUp() override {
    auth::set_login_refusal_delay(0ms);
    for (auto table : {"users", "login_attempts", "records"}) database().exec(std::string("DELETE FROM ") + table);
  }
  void TearDown() override { auth::set_login_refusal_delay(3000ms); }

  static test::TestDatabase& database() { return *database_; }
  static db::DbPool pool() { return database_->pool(); }

  // Adds an account with a properly hashed password.
  void add_account(const std::string& user_no, const std::string& password, const std::string& role = "0") {
    std::string stored = auth::hash_password(password);
    test::run_coro(pool().execute("INSERT INTO users (userNo, userName, password, role) VALUES (?, ?, ?, ?)",
                                  {user_no, "name " + user_no, stored, role}));
  }

  auth::LoginOutcome login(const std::string& account, const std::string& password,
                           const std::string& ip = "10.0.0.1") {
    return test::run_coro(auth::login_with_lockout(pool(), account, password, {ip, ip + ":40000"}));
  }

  std::string scalar(const std::string& sql) { return database().query_strings(sql).at(0).at(0); }

  static std::unique_ptr<test::TestDatabase> database_;
};

std::unique_ptr<test::TestDatabase> AuthLogin::database_;

}  // namespace

TEST_F(AuthLogin, RightPasswordIssuesATokenStoredOnlyAsItsDigest) {
  add_account("alice", "pw-alice", "9");
  auto out = login("alice", "pw-alice", "10.1.2.3");
  ASSERT_EQ(out.status, 200u);
  ASSERT_TRUE(out.token.has_value());
  EXPECT_TRUE(std::regex_match(*out.token, std::regex("PELLAR[A-Za-z0-9]{32}"))) << *out.token;
  EXPECT_EQ(out.reply.to_json().dump(),
            nlohmann::ordered_json({{"ret", 0}, {"msg", "登录成功！"}, {"userToken", *out.token}, {"role", "9"}})
                .dump());
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'alice'"), brisvane::pub_func::token_digest(*out.token));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE token LIKE 'PELLAR%'"), "0");
  EXPECT_EQ(scalar("SELECT CONCAT(userNo, '|', loginResult, '|', loginIp) FROM records"), "alice|0|10.1.2.3:40000");
  EXPECT_EQ(scalar("SELECT CONCAT(userNo, '|', ip, '|', success) FROM login_attempts"), "alice|10.1.2.3|1");

  // A second login replaces the first token.
  auto again = login("alice", "pw-alice");
  ASSERT_EQ(again.status, 200u);
  EXPECT_NE(*again.token, *out.token);
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'alice'"), brisvane::pub_func::token_digest(*again.token));
}

TEST_F(AuthLogin, WrongPasswordAndUnknownAccountAreTheSameFailure) {
  add_account("bob", "pw-bob");
  struct Case {
    const char* account;
    const char* password;
  } cases[] = {{"bob", "wrong"}, {"bob", ""}, {"nobody", "pw-bob"}, {"bob' OR '1'='1", "x' OR '1'='1"}};
  for (const auto& c : cases) {
    auto out = login(c.account, c.password);
    EXPECT_EQ(out.status, 401u) << c.account;
    EXPECT_EQ(out.reply.to_json().dump(), R"({"ret":-1,"msg":"登录失败！"})");
    EXPECT_FALSE(out.token.has_value());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_attempts WHERE success = 0"), "4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM records"), "0");
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'bob'"), "NULL");
}

TEST_F(AuthLogin, RefusalIsAnsweredAfterTheRealDelay) {
  auth::set_login_refusal_delay(3000ms);
  auto start = std::chrono::steady_clock::now();
  auto out = login("ghost", "x");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.status, 401u);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5000ms);
}

TEST_F(AuthLogin, FifthFailureLocksTheAccountAndTheAddress) {
  add_account("carol", "pw-carol");
  add_account("dave", "pw-dave");
  // The account from five addresses.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("carol", "bad", "10.0.1." + std::to_string(i)).status, 401u);
  auto locked = login("carol", "pw-carol", "10.9.9.9");
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(locked.reply.to_json().dump(), std::string(R"({"ret":-1,"msg":")") + LOCKED + "\"}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_attempts"), "5");  // the refused attempt adds nothing
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'carol'"), "NULL");

  // One address with five different accounts locks every account there, not elsewhere.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("guess" + std::to_string(i), "bad", "10.0.2.1").status, 401u);
  EXPECT_EQ(login("dave", "pw-dave", "10.0.2.1").status, 429u);
  EXPECT_EQ(login("dave", "pw-dave", "10.0.2.2").status, 200u);
}

TEST_F(AuthLogin, SuccessClearsTheAccountsFailures) {
  add_account("erin", "pw-erin");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("erin", "bad", "10.0.3." + std::to_string(i)).status, 401u);
  EXPECT_EQ(login("erin", "pw-erin", "10.0.3.9").status, 200u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_attempts WHERE success = 0 AND deleted = 0"), "0");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("erin", "bad", "10.0.4." + std::to_string(i)).status, 401u);
  EXPECT_EQ(login("erin", "pw-erin", "10.0.4.9").status, 200u);
}

TEST_F(AuthLogin, LockExpiresWhenTheFailuresAreOlderThanTenMinutes) {
  add_account("fay", "pw-fay");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("fay", "bad").status, 401u);
  EXPECT_EQ(login("fay", "pw-fay").status, 429u);
  test::run_coro(pool().execute("UPDATE login_attempts SET attemptTime = NOW() - INTERVAL 601 SECOND"));
  EXPECT_EQ(login("fay", "pw-fay").status, 200u);
}

TEST_F(AuthLogin, LockOutFailsClosedWhenAttemptsCannotBeCounted) {
  add_account("gus", "pw-gus");
  database().exec("RENAME TABLE login_attempts TO login_attempts_away");
  auto out = login("gus", "pw-gus");
  database().exec("RENAME TABLE login_attempts_away TO login_attempts");
  EXPECT_EQ(out.status, 401u);
  EXPECT_FALSE(out.token.has_value());
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'gus'"), "NULL");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM records"), "0");
}

TEST_F(AuthLogin, ParallelWrongGuessesNeverPassTheLimit) {
  add_account("hal", "pw-hal");
  boost::asio::thread_pool workers(4);
  constexpr int N = 12;
  std::vector<std::future<auth::LoginOutcome>> results;
  for (int i = 0; i < N; ++i) {
    // Alternating addresses: the account key alone must serialise them.
    results.push_back(boost::asio::co_spawn(
        workers, auth::login_with_lockout(pool(), "hal", "bad", {"10.0.5." + std::to_string(i % 3), "x:1"}),
        boost::asio::use_future));
  }
  int unauthorized = 0, locked = 0;
  for (auto& f : results) {
    auto out = f.get();
    if (out.status == 401) ++unauthorized;
    if (out.status == 429) ++locked;
  }
  workers.join();
  EXPECT_EQ(unauthorized, 5);
  EXPECT_EQ(locked, N - 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_attempts"), "5");
}

TEST_F(AuthLogin, LegacyMd5RowLogsInAndIsRehashed) {
  database().exec(
      "INSERT INTO users (userNo, userName, password, role) VALUES ('ivy', 'Ivy', "
      "'5f4dcc3b5aa765d61d8327deb882cf99', '0')");  // md5("password")
  EXPECT_EQ(login("ivy", "Password").status, 401u);
  EXPECT_EQ(scalar("SELECT password FROM users WHERE userNo = 'ivy'"), "5f4dcc3b5aa765d61d8327deb882cf99");
  EXPECT_EQ(login("ivy", "password").status, 200u);
  std::string stored = scalar("SELECT password FROM users WHERE userNo = 'ivy'");
  EXPECT_TRUE(stored.starts_with("$y$")) << stored;
  EXPECT_TRUE(auth::verify_password("password", stored).ok);
  EXPECT_EQ(login("ivy", "password").status, 200u);
}

TEST_F(AuthLogin, CoreAloneWritesOnlyTheToken) {
  add_account("jay", "pw-jay", "1");
  auto ok = test::run_coro(auth::login_core(pool(), "jay", "pw-jay"));
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value["msg"], "登录成功！");
  EXPECT_EQ(ok.value["ret"], 0);
  EXPECT_EQ(ok.value["role"], "1");
  std::string token = ok.value["token"];
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'jay'"), brisvane::pub_func::token_digest(token));
  auto bad = test::run_coro(auth::login_core(pool(), "jay", "nope"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.dump(), R"({"msg":"登录失败！","ret":-1})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_attempts"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM records"), "0");
}

TEST_F(AuthLogin, NullRoleLogsInWithAnEmptyRole) {
  add_account("kim", "pw-kim");
  database().exec("UPDATE users SET role = NULL WHERE userNo = 'kim'");
  auto out = login("kim", "pw-kim");
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.role, "");
}

TEST_F(AuthLogin, LogoutRevokesTheCallersTokenOnly) {
  add_account("lee", "pw-lee");
  add_account("max", "pw-max", "9");
  auto lee = login("lee", "pw-lee");
  auto max = login("max", "pw-max");
  ASSERT_EQ(lee.status, 200u);
  ASSERT_EQ(max.status, 200u);
  std::string digest = brisvane::pub_func::token_digest(*lee.token);

  auto unknown = test::run_coro(auth::logout_and_revoke(pool(), "nobody", digest));
  EXPECT_EQ(unknown.status, 403u);
  EXPECT_EQ(unknown.reply.to_json().dump(), R"({"ret":-1,"msg":"用户不存在"})");
  EXPECT_FALSE(unknown.end_session);
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'lee'"), digest);

  // Naming another account answers with that account's role and still revokes the caller's token.
  auto out = test::run_coro(auth::logout_and_revoke(pool(), "max", digest));
  EXPECT_EQ(out.status, 200u);
  EXPECT_TRUE(out.end_session);
  EXPECT_EQ(out.reply.to_json().dump(), R"({"ret":0,"msg":"登出成功！","role":"9"})");
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'lee'"), "NULL");
  EXPECT_EQ(scalar("SELECT token FROM users WHERE userNo = 'max'"), brisvane::pub_func::token_digest(*max.token));

  auto core = test::run_coro(auth::logout_core(pool(), "lee"));
  EXPECT_EQ(core.value.dump(), R"({"msg":"登出成功！","ret":0,"role":"0"})");
}

TEST_F(AuthLogin, OldLoginRecordsAreCleared) {
  add_account("ned", "pw-ned");
  database().exec(
      "INSERT INTO records (userNo, loginResult, loginIp, loginTime) VALUES "
      "('ned', 0, 'old', NOW() - INTERVAL 31 DAY), ('ned', 0, 'recent', NOW() - INTERVAL 29 DAY)");
  EXPECT_EQ(login("ned", "pw-ned").status, 200u);
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(loginIp ORDER BY id) FROM records"), "recent,10.0.0.1:40000");
}
