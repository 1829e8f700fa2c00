// The authentication layer's cache of token lookups, in-process against a real database: a token is
// looked up once per lifetime, every write of this process to users reaches the next request at once,
// and only successful lookups are kept.
#include "http_server/routes.h"
#include "http_server_units/auth/login.h"
#include "http_server_units/auth/password.h"
#include "http_server_units/auth_middleware/auth_middleware.h"
#include "http_server_units/user/user_core.h"
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/task_scheduler.h"
#include "web/session_cookie.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <memory>

namespace brisvane {
namespace {

namespace auth = http_server_units::auth;
namespace user = http_server_units::user;
using http_server_units::auth_middleware::AuthCache;
using http_server_units::auth_middleware::AuthUser;
using namespace std::chrono_literals;
namespace net = boost::asio;

const std::string REJECT = R"({"code":401,"message":"无效的用户token！","success":false})";

class AuthCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database_ = std::make_unique<test::TestDatabase>(); }
  static void TearDownTestSuite() { database_.reset(); }

  void SetUp() override {
    database_->exec("DELETE FROM users");
    cache_ = std::make_unique<AuthCache>(AuthCache::Options{2000ms, 64}, [this] { return now_; });
    http_server::AppState state{database_->pool(), task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>())};
    auto app = std::make_shared<web::App>();
    app->layers.push_back(web::make_session_layer(std::make_shared<web::SessionCodec>(web::SessionKey::generate())));
    app->layers.push_back(http_server_units::auth_middleware::make_auth_middleware(state, *cache_));
    http_server::add_routes(app->router, state, ::testing::TempDir());
    app_ = app;
  }

  db::DbPool pool() { return database_->pool(); }

  // An account with role `role` that has logged in; returns its token.
  std::string logged_in(const std::string& no, const std::string& role) {
    database_->exec("INSERT INTO users (userNo, userName, password, role) VALUES ('" + no + "', 'n', '" +
                    auth::hash_password("pw") + "', '" + role + "')");
    auto core = test::run_coro(auth::login_core(pool(), no, "pw"));
    EXPECT_TRUE(core.ok) << core.value.dump();
    return core.value.value("token", std::string());
  }

  // Status and body of a GET with the token in the Authorization header.
  std::pair<unsigned, std::string> get(const std::string& target, const std::string& token) {
    web::Fields headers;
    headers.set("Authorization", token);
    auto req = web::make_request(web::Verb::get, target, headers);
    auto res = test::run_coro(app_->handle(req));
    return {static_cast<unsigned>(res.status), res.body};
  }
  bool passes(const std::string& token) { return get("/list_devices_tasks", token).second != REJECT; }

  static inline std::unique_ptr<test::TestDatabase> database_;
  AuthCache::Clock::time_point now_{};
  std::unique_ptr<AuthCache> cache_;
  std::shared_ptr<const web::App> app_;
};

TEST_F(AuthCacheTest, ATokenIsLookedUpOncePerLifetime) {
  std::string token = logged_in("amy", "0");
  auto first = get("/list_devices_tasks", token);
  EXPECT_EQ(cache_->lookups(), 1u);
  EXPECT_EQ(first.first, 200u);
  EXPECT_EQ(first.second, R"({"count":0,"msg":"成功","ret":0,"tasks":[]})");

  // Changed behind this process's back: within the lifetime the next request does not ask the database.
  database_->exec("UPDATE users SET token = NULL");
  now_ += 1999ms;
  EXPECT_TRUE(passes(token));
  EXPECT_EQ(cache_->lookups(), 1u);
  // Past the lifetime it is looked up again.
  now_ += 1ms;
  EXPECT_FALSE(passes(token));

  // A failed lookup is not kept: the token passes as soon as the database holds it.
  database_->exec("UPDATE users SET token = '" + pub_func::token_digest(token) + "'");
  EXPECT_TRUE(passes(token));
}

TEST_F(AuthCacheTest, ConcurrentRequestsForOneTokenShareOneLookup) {
  std::string token = logged_in("amy", "0");
  for (const std::string& presented : {std::string("PELLARunknown"), token}) {
    SCOPED_TRACE(presented);
    auto before = cache_->lookups();
    net::io_context io;
    std::vector<web::Request> requests;
    for (int i = 0; i < 8; ++i) {
      web::Fields headers;
      headers.set("Authorization", presented);
      requests.push_back(web::make_request(web::Verb::get, "/list_devices_tasks", headers));
    }
    std::vector<std::string> bodies;
    for (auto& req : requests)
      net::co_spawn(io, app_->handle(req), [&](std::exception_ptr, web::Response res) { bodies.push_back(res.body); });
    io.run();
    ASSERT_EQ(bodies.size(), 8u);
    for (const auto& b : bodies) EXPECT_EQ(b == REJECT, presented != token) << b;
    EXPECT_EQ(cache_->lookups() - before, 1u);
  }
}

TEST_F(AuthCacheTest, WritesOfThisProcessReachTheNextRequestAtOnce) {
  struct Case {
    const char* name;
    const char* role;
    std::function<void(const std::string& token)> write;
    const char* target;
    unsigned status_after;  // 0: the reject reply
  };
  const std::vector<Case> cases = {
      {"logout", "0",
       [&](const std::string& token) {
         auto out = test::run_coro(auth::logout_and_revoke(pool(), "acc", pub_func::token_digest(token)));
         EXPECT_EQ(out.status, 200u);
       },
       "/list_devices_tasks", 0},
      {"login elsewhere", "0",
       [&](const std::string&) { EXPECT_TRUE(test::run_coro(auth::login_core(pool(), "acc", "pw")).ok); },
       "/list_devices_tasks", 0},
      {"account deleted", "0",
       [&](const std::string&) { EXPECT_TRUE(test::run_coro(user::delete_user_core(pool(), "acc")).ok); },
       "/list_devices_tasks", 0},
      // The role travels with the cached caller: /user/get is refused to a device account.
      {"role changed", "9",
       [&](const std::string&) {
         EXPECT_TRUE(test::run_coro(user::add_or_update_user_core(pool(), "acc", "n", "pw", std::string("1"))).ok);
       },
       "/user/get", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    database_->exec("DELETE FROM users");
    std::string token = logged_in("acc", c.role);
    EXPECT_EQ(get(c.target, token).first, 200u);
    ASSERT_EQ(cache_->size(), 1u);
    c.write(token);
    auto after = get(c.target, token);
    if (c.status_after == 0) {
      EXPECT_EQ(after.second, REJECT);
    } else {
      EXPECT_EQ(after.first, c.status_after) << after.second;
    }
  }
}

TEST_F(AuthCacheTest, ATokenOfAnotherCaseNeverMatches) {
  std::string token = logged_in("amy", "0");
  ASSERT_TRUE(passes(token));
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    char flipped = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                                : static_cast<char>(std::tolower(c));
    if (flipped == c) continue;
    std::string other = token;
    other[i] = flipped;
    EXPECT_FALSE(passes(other)) << other;
  }
  EXPECT_EQ(cache_->size(), 1u);
}

TEST(AuthCacheBounds, SizeStaysBoundedAndALookupThatRacedAClearIsDropped) {
  AuthCache cache({1000ms, 32});
  auto t = cache.now();
  for (int i = 0; i < 500; ++i) {
    std::string digest = pub_func::token_digest(std::to_string(i));
    cache.insert(AuthUser{"u", "0", digest}, cache.generation(), t);
  }
  EXPECT_LE(cache.size(), 32u);
  EXPECT_GT(cache.size(), 0u);

  std::string digest = pub_func::token_digest("late");
  auto generation = cache.generation();
  http_server_units::auth_middleware::invalidate_auth_cache();
  EXPECT_EQ(cache.size(), 0u);
  cache.insert(AuthUser{"u", "0", digest}, generation, t);
  EXPECT_FALSE(cache.find(digest).has_value());
}

}  // namespace
}  // namespace brisvane
