#include "http_server/mock_handler.h"
#include "http_server_units/auth_middleware/auth_middleware.h"

#include <gtest/gtest.h>

namespace brisvane::http_server_units::auth_middleware {
namespace {

TEST(HttpAuthRules, PublicPrefixesOnRawPath) {
  struct Case {
    const char* method;
    const char* path;
    bool is_public;
  };
  const Case cases[] = {
      {"GET", "/web/index.html", true}, {"HEAD", "/web/index.html", false}, {"GET", "/website", true},
      {"GET", "/talkative", true},      {"POST", "/talk", false},           {"POST", "/login", true},
      {"POST", "/loginx", true},        {"POST", "/Login", false},          {"GET", "/login", false},
      {"POST", "/logout", false},       {"POST", "/mock", true},            {"OPTIONS", "/web", false},
      {"PUT", "/web", false},           {"GET", "/%77eb", false},           {"GET", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public(c.method, c.path), c.is_public) << c.method << " " << c.path;
}

TEST(HttpAuthRules, TokenSourceOrder) {
  struct Case {
    std::optional<std::string> session_json;
    std::optional<std::string> cookie;
    std::optional<std::string> authorization;
    std::string token;
  };
  const Case cases[] = {
      {"\"S\"", "userToken=C", "A", "S"},
      {"\"\"", "userToken=C", "A", ""},  // an empty session value decides
      {std::nullopt, "userToken=C", "A", "C"},
      {std::nullopt, "userToken=", "A", ""},  // an empty cookie decides
      {std::nullopt, "other=1", "Bearer T", "Bearer T"},
      {std::nullopt, "broken", "A", "A"},  // unparseable cookies count as none
      {std::nullopt, std::nullopt, "T\xc3\xa9", ""},
      {std::nullopt, std::nullopt, "a\tb", "a\tb"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    web::Fields f;
    if (c.cookie) f.set(web::http::field::cookie, *c.cookie);
    if (c.authorization) f.set(web::http::field::authorization, *c.authorization);
    auto req = web::make_request(web::Verb::get, "/x", f);
    web::Session session;
    if (c.session_json) session = web::Session(web::Session::State{{"userToken", *c.session_json}});
    req.session = &session;
    EXPECT_EQ(presented_token(req), c.token);
  }
}

TEST(HttpAuthRules, RejectShapeAndMockDebugForm) {
  auto r = reject_response();
  EXPECT_EQ(r.status, web::Status::ok);
  EXPECT_EQ(r.body, R"({"code":401,"message":"无效的用户token！","success":false})");
  EXPECT_EQ(http_server::header_debug_form("a\"b\x01\xc3\xbc\t c"), "\"a\\\"b\\x1\\xc3\\xbc\t c\"");
}

}  // namespace
}  // namespace brisvane::http_server_units::auth_middleware
