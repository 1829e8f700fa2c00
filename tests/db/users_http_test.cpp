// The login, logout and user endpoints through the whole application stack (session, CORS, access
// log, authentication, router), in-process against a real database.
#include "http_server/app.h"
#include "http_server_units/auth/login.h"
#include "http_server_units/auth/password.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace test = brisvane::test;
namespace web = brisvane::web;
namespace auth = brisvane::http_server_units::auth;
using namespace std::chrono_literals;

namespace {

struct Reply {
  unsigned status;
  std::string body;
  std::vector<std::string> cookies;  // rendered Set-Cookie lines
  std::string cookie(const std::string& name) const {
    for (const auto& c : cookies)
      if (c.starts_with(name + "=")) return c;
    return {};
  }
};

class UsersHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = std::make_unique<test::TestDatabase>();
    brisvane::http_server::AppInputs inputs;
    inputs.web_dir = ::testing::TempDir();
    inputs.sessions = std::make_shared<web::SessionCodec>(web::SessionKey::generate());
    inputs.state.db = database_->pool();
    app_ = brisvane::http_server::make_app(inputs);
  }
  static void TearDownTestSuite() {
    app_.reset();
    database_.reset();
  }
  void SetUp() override {
    auth::set_login_refusal_delay(0ms);
    for (auto t : {"users", "login_attempts", "records"}) database_->exec(std::string("DELETE FROM ") + t);
  }
  void TearDown() override { auth::set_login_refusal_delay(3000ms); }

  void add_account(const std::string& no, const std::string& password, const std::string& role) {
    database_->exec("INSERT INTO users (userNo, userName, password, role) VALUES ('" + no + "', 'n', '" +
                    auth::hash_password(password) + "', '" + role + "')");
  }

  Reply call(web::Verb method, const std::string& target, const std::string& token = {}, const std::string& body = {}) {
    web::Fields headers;
    if (!token.empty()) headers.set("Authorization", token);
    if (!body.empty()) headers.set("Content-Type", "application/json");
    auto req = web::make_request(method, target, headers, body);
    auto res = test::run_coro(app_->handle(req));
    Reply out{static_cast<unsigned>(res.status), res.body, {}};
    for (const auto& c : res.cookies) out.cookies.push_back(c.render());
    return out;
  }

  std::string login_token(const std::string& no, const std::string& password) {
    auto r = call(web::Verb::post, "/login", {},
                  nlohmann::json({{"accountNo", no}, {"password", password}}).dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body).value("userToken", "");
  }

  std::string scalar(const std::string& sql) { return database_->query_strings(sql).at(0).at(0); }

  static std::unique_ptr<test::TestDatabase> database_;
  static std::shared_ptr<const web::App> app_;
};

std::unique_ptr<test::TestDatabase> UsersHttp::database_;
std::shared_ptr<const web::App> UsersHttp::app_;

constexpr const char* REJECT = R"({"code":401,"message":"无效的用户token！","success":false})";

}  // namespace

TEST_F(UsersHttp, LoginCookiesThenLogoutRevokesTheToken) {
  add_account("amy", "pw", "0");
  auto r = call(web::Verb::post, "/login", {}, R"({"accountNo":"amy","password":"pw"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = nlohmann::json::parse(r.body);
  std::string token = body["userToken"];
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"ret", 0}, {"msg", "登录成功！"}, {"userToken", token}, {"role", "0"}})
                        .dump());
  EXPECT_EQ(r.cookie("userToken"), "userToken=" + token + "; HttpOnly; Path=/; Max-Age=604800");
  std::string session = r.cookie("id");
  EXPECT_NE(session.find("HttpOnly"), std::string::npos) << session;
  EXPECT_NE(session.find("SameSite=Lax"), std::string::npos) << session;
  EXPECT_NE(session.find("Secure"), std::string::npos) << session;
  EXPECT_NE(session.find("Max-Age=604800"), std::string::npos) << session;

  EXPECT_EQ(call(web::Verb::get, "/user/get", token).status, 200u);
  auto out = call(web::Verb::post, "/logout", token, R"({"accountNo":"amy","userToken":null})");
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"ret":0,"msg":"登出成功！","role":"0"})");
  EXPECT_EQ(out.cookie("userToken"), "userToken=; HttpOnly; Path=/; Max-Age=-1");
  auto after = call(web::Verb::get, "/user/get", token);
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, REJECT);
}

TEST_F(UsersHttp, RefusedLoginAnswers401And429) {
  add_account("bo", "pw", "0");
  for (int i = 0; i < 5; ++i) {
    auto r = call(web::Verb::post, "/login", {}, R"({"accountNo":"bo","password":"no"})");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"ret":-1,"msg":"登录失败！"})");
    EXPECT_TRUE(r.cookies.empty());
  }
  auto locked = call(web::Verb::post, "/login", {}, R"({"accountNo":"bo","password":"pw"})");
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(locked.body, R"({"ret":-1,"msg":"登录失败次数过多，请10分钟后再试"})");
  EXPECT_EQ(call(web::Verb::post, "/login", {}, R"({"accountNo":"bo"})").status, 400u);
}

TEST_F(UsersHttp, RoleRuleTable) {
  add_account("admin", "pw", "9");
  add_account("web", "pw", "0");
  add_account("dev", "pw", "1");
  std::string admin = login_token("admin", "pw"), web_user = login_token("web", "pw"), dev = login_token("dev", "pw");
  struct Case {
    std::string token;
    web::Verb method;
    std::string target, body;
    unsigned status;
  } cases[] = {
      {web_user, web::Verb::post, "/user/update", R"({"userNo":"x","userName":"X","password":"p"})", 403},
      {web_user, web::Verb::post, "/user/delete", R"({"userNo":"dev"})", 403},
      {dev, web::Verb::post, "/user/update", R"({"userNo":"x","userName":"X","password":"p","role":"9"})", 403},
      {dev, web::Verb::get, "/user/get", "", 403},
      {web_user, web::Verb::get, "/user/get?pageSize=2", "", 200},
      {admin, web::Verb::get, "/user/get", "", 200},
      {admin, web::Verb::post, "/user/update", R"({"userNo":"x","userName":"X","password":"p"})", 200},
      {admin, web::Verb::post, "/user/delete", R"({"userNo":"x"})", 200},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"ret":-1,"msg":"权限不足"})");
    }
  }
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(userNo ORDER BY userNo) FROM users"), "admin,dev,web");
  auto bad_query = call(web::Verb::get, "/user/get?pageNum=99999999999", admin);
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_TRUE(bad_query.body.starts_with("Query deserialize error: ")) << bad_query.body;
}

TEST_F(UsersHttp, FirstAdministratorCanBeCreatedByAnyCaller) {
  add_account("web", "pw", "0");
  std::string token = login_token("web", "pw");
  auto r = call(web::Verb::post, "/user/update", token, R"({"userNo":"root","userName":"R","password":"p","role":"9"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ret":0,"msg":"添加用户成功"})");
  auto again = call(web::Verb::post, "/user/update", token, R"({"userNo":"w2","userName":"W","password":"p"})");
  EXPECT_EQ(again.status, 403u);
}
