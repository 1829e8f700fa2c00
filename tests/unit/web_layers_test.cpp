#include "web/access_log.h"
#include "web/compress.h"
#include "web/cors.h"
#include "web/router.h"
#include "web/session_cookie.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace brisvane::web {
namespace {

Response run(const App& app, Request& req) {
  net::io_context io;
  std::optional<Response> out;
  net::co_spawn(io, app.handle(req), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

Handler answer(std::string text) {
  return [text](Request&) -> net::awaitable<Response> { co_return Response::text(Status::ok, text); };
}

TEST(WebRouter, RowKindsInOrder) {
  App app;
  app.router.route(Verb::get, "/a", answer("get a"));
  app.router.resource(Verb::post, "/mock", answer("mock"));
  app.router.mount("/web", answer("web"));
  app.router.route(Verb::get, "/images/{dir}/{id}", [](Request& req) -> net::awaitable<Response> {
    co_return Response::text(Status::ok, std::string(*req.path_param("dir")) + "|" + std::string(*req.path_param("id")));
  });
  app.router.route(Verb::post, "/a", answer("post a"));
  app.router.set_default([](Request&) -> net::awaitable<Response> { co_return Response::text(Status::not_found, "default"); });

  struct Case {
    Verb method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {Verb::get, "/a?x=1", 200, "get a"},
      {Verb::post, "/a", 200, "post a"},
      {Verb::put, "/a", 404, "default"},
      {Verb::head, "/a", 404, "default"},
      {Verb::get, "/mock", 405, ""},
      {Verb::post, "/mock", 200, "mock"},
      {Verb::post, "/mock/", 404, "default"},
      {Verb::get, "/web", 200, "web"},
      {Verb::delete_, "/web/x/y", 200, "web"},
      {Verb::get, "/website", 404, "default"},
      {Verb::get, "/images/d%20x/7", 200, "d x|7"},
      {Verb::get, "/images/d", 404, "default"},
      {Verb::get, "/A", 404, "default"},
  };
  for (const auto& c : cases) {
    auto req = make_request(c.method, c.target);
    auto res = run(app, req);
    EXPECT_EQ(static_cast<unsigned>(res.status), c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(res.headers[http::field::allow], "POST");
    }
  }
}

TEST(WebRouter, BodyLimitsPerRoute) {
  Router r;
  r.route(Verb::post, "/upload", answer("u"), RouteOptions{64 * 1024 * 1024});
  EXPECT_EQ(r.body_limit(Verb::post, "/upload"), 64u * 1024 * 1024);
  EXPECT_EQ(r.body_limit(Verb::post, "/other"), DEFAULT_BODY_LIMIT);
}

TEST(WebCookies, ParseAndRender) {
  auto ok = parse_cookie_header("a=1; userToken=\"x y\";b=");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1].value, "x y");
  EXPECT_FALSE(parse_cookie_header("a=1; broken"));
  EXPECT_FALSE(parse_cookie_header("=1"));
  auto req = make_request(Verb::get, "/", [] {
    Fields f;
    f.insert(http::field::cookie, "a=1");
    f.insert(http::field::cookie, "b=2");
    return f;
  }());
  EXPECT_EQ(req.cookie("b"), "2");
  SetCookie c{"userToken", "", "/", std::nullopt, -1, true, false, std::nullopt};
  EXPECT_EQ(c.render(), "userToken=; HttpOnly; Path=/; Max-Age=-1");
}

struct SessionFixture : ::testing::Test {
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  std::shared_ptr<SessionCodec> codec = std::make_shared<SessionCodec>(SessionKey::generate());
  App app;
  std::string last_seen;

  void SetUp() override {
    app.layers.push_back(make_session_layer(codec, [this] { return now; }));
    app.router.route(Verb::post, "/set", [](Request& req) -> net::awaitable<Response> {
      req.session_ref().set_text("userToken", "PELLARabc");
      co_return Response::empty(Status::ok);
    });
    app.router.route(Verb::get, "/read", [this](Request& req) -> net::awaitable<Response> {
      auto t = req.session_ref().get_text("userToken");
      last_seen = t.state == SessionRead::Value ? t.value : "<none>";
      co_return Response::empty(Status::ok);
    });
    app.router.route(Verb::post, "/purge", [](Request& req) -> net::awaitable<Response> {
      req.session_ref().purge();
      co_return Response::empty(Status::ok);
    });
  }

  Response call(Verb m, const char* target, std::optional<std::string> cookie = std::nullopt) {
    Fields f;
    if (cookie) f.set(http::field::cookie, "id=" + *cookie);
    auto req = make_request(m, target, f);
    return run(app, req);
  }
};

TEST_F(SessionFixture, RoundTripAttributesAndTampering) {
  auto set = call(Verb::post, "/set");
  ASSERT_EQ(set.cookies.size(), 1u);
  std::string line = set.cookies[0].render();
  EXPECT_TRUE(line.ends_with("; HttpOnly; SameSite=Lax; Secure; Path=/; Max-Age=604800")) << line;
  std::string value = set.cookies[0].value;

  auto read = call(Verb::get, "/read", value);
  EXPECT_EQ(last_seen, "PELLARabc");
  EXPECT_TRUE(read.cookies.empty());  // unchanged session: no new cookie

  std::string tampered = value;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  call(Verb::get, "/read", tampered);
  EXPECT_EQ(last_seen, "<none>");

  SessionCodec other(SessionKey::generate());
  call(Verb::get, "/read", other.seal(Session::State{{"userToken", "\"PELLARabc\""}}, now));
  EXPECT_EQ(last_seen, "<none>");  // a key from another start

  now += std::chrono::seconds(604801);
  call(Verb::get, "/read", value);
  EXPECT_EQ(last_seen, "<none>");  // expired inside

  auto purge = call(Verb::post, "/purge", value);
  ASSERT_EQ(purge.cookies.size(), 1u);
  EXPECT_EQ(purge.cookies[0].render(), "id=; HttpOnly; SameSite=Lax; Secure; Path=/; Max-Age=0");
}

TEST(WebSession, UnreadableValue) {
  Session s(Session::State{{"userToken", "5"}});
  EXPECT_EQ(s.get_text("userToken").state, SessionRead::Unreadable);
  EXPECT_EQ(s.get_text("other").state, SessionRead::Absent);
}

TEST(WebCors, AllowListOnly) {
  int inner_calls = 0;
  App app;
  app.layers.push_back(make_cors_layer(parse_origin_list(" https://ok.example/ ,http://b:81")));
  app.router.set_default([&](Request&) -> net::awaitable<Response> {
    ++inner_calls;
    co_return Response::text(Status::ok, "x");
  });
  auto request = [&](Verb m, const char* origin, bool preflight) {
    Fields f;
    if (origin) f.set(http::field::origin, origin);
    if (preflight) {
      f.set(http::field::access_control_request_method, "POST");
      f.set(http::field::access_control_request_headers, "content-type");
    }
    auto req = make_request(m, "/x", f);
    return run(app, req);
  };
  auto pre = request(Verb::options, "https://ok.example", true);
  EXPECT_EQ(pre.headers[http::field::access_control_allow_origin], "https://ok.example");
  EXPECT_EQ(pre.headers[http::field::access_control_allow_credentials], "true");
  EXPECT_EQ(pre.headers[http::field::access_control_max_age], "3600");
  EXPECT_EQ(pre.headers[http::field::access_control_allow_headers], "content-type");
  auto foreign = request(Verb::options, "https://evil.example", true);
  EXPECT_EQ(foreign.headers.count(http::field::access_control_allow_origin), 0u);
  EXPECT_EQ(inner_calls, 0);  // preflights never reach the inner layers

  auto simple = request(Verb::get, "http://b:81", false);
  EXPECT_EQ(simple.headers[http::field::access_control_allow_origin], "http://b:81");
  auto other = request(Verb::get, "https://evil.example", false);
  EXPECT_EQ(other.headers.count(http::field::access_control_allow_origin), 0u);
  EXPECT_EQ(other.headers.count(http::field::access_control_allow_credentials), 0u);
  EXPECT_EQ(inner_calls, 2);
}

TEST(WebCompress, EachCodingDecodes) {
  const std::string body(5000, 'z');
  App app;
  app.layers.push_back(make_compress_layer());
  app.router.set_default([&](Request&) -> net::awaitable<Response> { co_return Response::text(Status::ok, body); });
  struct Case {
    const char* accept;
    Coding expected;
  };
  const Case cases[] = {
      {"gzip", Coding::Gzip},       {"br", Coding::Br},
      {"deflate", Coding::Deflate}, {"zstd", Coding::Zstd},
      {"", Coding::Identity},       {"gzip;q=0, br;q=0", Coding::Identity},
      {"*", Coding::Br},            {"gzip;q=0.5, zstd", Coding::Zstd},
      {"identity", Coding::Identity},
  };
  for (const auto& c : cases) {
    Fields f;
    if (*c.accept) f.set(http::field::accept_encoding, c.accept);
    auto req = make_request(Verb::get, "/x", f);
    auto res = run(app, req);
    EXPECT_EQ(res.headers[http::field::vary], "accept-encoding") << c.accept;
    if (c.expected == Coding::Identity) {
      EXPECT_EQ(res.headers.count(http::field::content_encoding), 0u) << c.accept;
      EXPECT_EQ(res.body, body);
      continue;
    }
    EXPECT_EQ(res.headers[http::field::content_encoding], coding_name(c.expected)) << c.accept;
    auto plain = decompress(c.expected, res.body);
    ASSERT_TRUE(plain) << c.accept;
    EXPECT_EQ(*plain, body);
  }
}

TEST(WebAccessLog, LineFormat) {
  Fields f;
  f.set(http::field::user_agent, "curl/8 \"x\"\n");
  auto req = make_request(Verb::get, "/a?b=1", f);
  auto res = Response::text(Status::not_found, "hello");
  EXPECT_EQ(access_log_line(req, res, std::chrono::microseconds(1500)),
            "127.0.0.1 \"GET /a?b=1 HTTP/1.1\" 404 5 \"-\" \"curl/8 \\x22x\\x22\\x0a\" 0.001500");
}

}  // namespace
}  // namespace brisvane::web
