// The HTTP stack over real sockets: the full middleware stack on an in-process server with a test
// database, malformed clients, and start_http_server's start, bind error, shutdown flag and signals.
#include "http_server/app.h"
#include "http_server/http_server.h"
#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "pub_vars/run_params.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/wait_until.h"
#include "web/compress.h"
#include "web/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

namespace brisvane {
namespace {

namespace net = boost::asio;
using test::HeaderList;

// Collects the bare message of every record.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& text) {
    for (const auto& l : lines())
      if (l == text) return true;
    return false;
  }
  std::size_t count_containing(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

const std::string GOOD_TOKEN = "PELLARabcdefghijklmnopqrstuvwxyz012345";

class HttpStack : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test::TestDatabase> db;
  static inline std::shared_ptr<web::Server> server;
  static inline std::shared_ptr<CaptureSink> sink;
  static inline std::uint16_t port = 0;
  static inline std::thread runner;

  static inline std::string setup_error;

  // A failed set-up fails every test with its reason (an exception here would only skip them).
  void SetUp() override {
    if (!setup_error.empty()) FAIL() << setup_error;
  }

  static void SetUpTestSuite() {
    try {
      start_suite();
    } catch (const std::exception& ex) {
      setup_error = ex.what();
    }
  }

  static void start_suite() {
    sink = std::make_shared<CaptureSink>();
    logs::add_sink(sink);
    logs::get("brisvane::http_server")->set_level(spdlog::level::debug);
    db = std::make_unique<test::TestDatabase>(test::TestDatabase::Schema::Empty);
    db->exec("CREATE TABLE users (id INT AUTO_INCREMENT PRIMARY KEY, userNo VARCHAR(32) NOT NULL, "
             "userName VARCHAR(32) NOT NULL, password VARCHAR(64) NOT NULL, token VARCHAR(128) NULL, "
             "role SET('0','1','9') DEFAULT '0')");
    db->exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('alice', 'Alice', 'x', '" +
             pub_func::token_digest(GOOD_TOKEN) + "', '9')");

    http_server::AppInputs in;
    in.web_dir = "/nonexistent/web";
    in.sessions = std::make_shared<const web::SessionCodec>(web::SessionKey::generate());
    in.state = http_server::AppState{db->pool(), nullptr};
    in.cors_allowed_origins = {"http://front.example"};
    web::ServerOptions opt;
    opt.workers = 2;
    opt.head_timeout = std::chrono::milliseconds(300);
    opt.body_timeout = std::chrono::milliseconds(300);
    opt.keep_alive = std::chrono::milliseconds(2000);
    opt.shutdown_grace = std::chrono::milliseconds(2000);
    server = std::make_shared<web::Server>(opt, [in] { return http_server::make_app(in); });
    if (auto ec = server->bind("127.0.0.1", 0)) throw std::runtime_error("bind: " + ec.message());
    port = server->local_endpoints().at(0).port();
    runner = std::thread([] {
      net::io_context io;
      test::run_coro(io, server->run());
    });
  }

  static void TearDownTestSuite() {
    if (!server) return;
    auto start = std::chrono::steady_clock::now();
    server->stop(true);
    runner.join();
    // Idle keep-alive connections are closed at once; the stop does not wait for the grace period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    server.reset();
    db.reset();
    logs::remove_sink(sink);
  }

  test::HttpReply get(const std::string& method, const std::string& target, const HeaderList& headers = {},
                      const std::string& body = {}) {
    return test::http_request("127.0.0.1", port, method, target, headers, body);
  }
};

const std::string REJECT = R"({"code":401,"message":"无效的用户token！","success":false})";
const std::string NOT_FOUND = R"({"msg":"请求路径不存在","ret":-1})";
const std::string MOCK_OK = R"({"code":0,"data":null,"message":"mock已收到","success":true})";

TEST_F(HttpStack, PublicAndPrivatePaths) {
  std::string wrong_case = GOOD_TOKEN;
  wrong_case[0] = 'p';
  struct Case {
    const char* method;
    const char* target;
    HeaderList headers;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/nowhere?x=1", {}, 200, REJECT},
      {"GET", "/nowhere?x=1", {{"Authorization", GOOD_TOKEN}}, 404, NOT_FOUND},
      {"GET", "/nowhere", {{"Authorization", wrong_case}}, 200, REJECT},
      {"GET", "/nowhere", {{"Authorization", "Bearer " + GOOD_TOKEN}}, 200, REJECT},
      {"GET", "/nowhere", {{"Cookie", "userToken=" + GOOD_TOKEN}}, 404, NOT_FOUND},
      {"GET", "/nowhere", {{"Cookie", "userToken="}, {"Authorization", GOOD_TOKEN}}, 200, REJECT},
      {"PUT", "/start_test", {{"Authorization", GOOD_TOKEN}}, 404, NOT_FOUND},
      {"POST", "/logout", {}, 200, REJECT},
      {"GET", "/website", {}, 404, NOT_FOUND},
      {"POST", "/loginx?next=/x", {}, 404, NOT_FOUND},
      {"GET", "/mock", {}, 405, ""},
      {"POST", "/mock", {{"Content-Type", "application/json"}}, 200, MOCK_OK},
  };
  for (const auto& c : cases) {
    auto r = get(c.method, c.target, c.headers, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST");
    }
  }
  EXPECT_TRUE(sink->has("未匹配的请求路径: GET /nowhere"));
}

TEST_F(HttpStack, KeepAliveAndPipelining) {
  test::HttpClient client("127.0.0.1", port);
  EXPECT_EQ(client.request("GET", "/mock").status, 405u);
  EXPECT_TRUE(client.is_open());
  EXPECT_EQ(client.request("GET", "/nowhere", {{"Authorization", GOOD_TOKEN}}).status, 404u);
  EXPECT_TRUE(client.is_open());

  auto two = test::raw_exchange("127.0.0.1", port,
                                "GET /mock HTTP/1.1\r\nHost: x\r\n\r\nGET /mock HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t first = two.find("HTTP/1.1 405");
  ASSERT_NE(first, std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 405", first + 1), std::string::npos) << two;
}

// The idle limit (2 s here) counts from the last answer: requests 1.2 s apart keep one connection,
// and the server closes it once it has been idle for the limit.
TEST_F(HttpStack, IdleLimitCountsFromTheLastAnswer) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  timeval limit{8, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto ask = [&] {
    std::string request = "GET /mock HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::system::error_code ec;
    net::write(s, net::buffer(request), ec);
    std::string got;
    char buf[4096];
    while (!ec && got.find("\r\n\r\n") == std::string::npos) got.append(buf, s.read_some(net::buffer(buf), ec));
    return got.substr(0, 12);
  };
  EXPECT_EQ(ask(), "HTTP/1.1 405");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(ask(), "HTTP/1.1 405");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(ask(), "HTTP/1.1 405") << "closed although the last request came 1.2 s ago";
  auto answered = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  char b[16];
  s.read_some(net::buffer(b), ec);
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  auto idle = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(idle, std::chrono::milliseconds(1500));
  EXPECT_LT(idle, std::chrono::milliseconds(6000));
}

TEST_F(HttpStack, BadClientsCostOnlyTheirConnection) {
  struct Case {
    std::string bytes;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"BLAH\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST /mock HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n", "HTTP/1.1 413"},
      {"POST /mock HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n300000\r\n" + std::string(0x300000, 'a'),
       "HTTP/1.1 413"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408"},                                  // head never ends
      {"POST /mock HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 408"},  // short body
      {"GET /mock HTTP/1.1\r\nHost: x\r\n\r\n\x01\x02garbage\r\n\r\n", "HTTP/1.1 405"},
      {"POST /mock HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    auto out = test::raw_exchange("127.0.0.1", port, c.bytes, std::chrono::seconds(3));
    EXPECT_EQ(out.substr(0, c.starts_with.size()), c.starts_with) << c.bytes.substr(0, 60) << "\n-> " << out.substr(0, 200);
  }
  EXPECT_EQ(get("GET", "/mock").status, 405u);  // the workers still serve
}

TEST_F(HttpStack, CompressionCorsAndAccessLog) {
  auto r = get("GET", "/nowhere", {{"Authorization", GOOD_TOKEN}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(web::decompress(web::Coding::Gzip, r.body), NOT_FOUND);
  EXPECT_EQ(get("GET", "/nowhere", {{"Authorization", GOOD_TOKEN}}).body, NOT_FOUND);

  auto pre = get("OPTIONS", "/preflight-check",
                 {{"Origin", "http://front.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://front.example");
  EXPECT_EQ(pre.header("Access-Control-Allow-Credentials"), "true");
  auto foreign = get("OPTIONS", "/preflight-check", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));

  get("GET", "/log-check?x=1", {{"User-Agent", "ua/1"}});
  ASSERT_TRUE(test::wait_until([] { return sink->count_containing("/log-check") >= 1; }));
  EXPECT_EQ(sink->count_containing("\"GET /log-check?x=1 HTTP/1.1\" 200 "), 1u);  // rejected, logged once
  EXPECT_EQ(sink->count_containing("/preflight-check"), 0u);                       // preflights are not logged
}

TEST_F(HttpStack, MockLogsWhatItReceived) {
  auto r = get("POST", "/mock?q=1",
               {{"X-Q", "a\"b"}, {"Authorization", "secret"}, {"Cookie", "a=1; userToken=secret; id=zz"}},
               R"({"k":"v"})");
  EXPECT_EQ(r.body, MOCK_OK);
  ASSERT_TRUE(test::wait_until([] { return sink->has(R"(请求体内容: {"k":"v"})"); }));
  EXPECT_TRUE(sink->has("收到mock请求:"));
  EXPECT_TRUE(sink->has("URL: POST /mock?q=1"));
  EXPECT_TRUE(sink->has(R"(x-q: "a\"b")"));
  EXPECT_TRUE(sink->has("a = 1"));
  EXPECT_EQ(sink->count_containing("secret"), 0u);

  get("POST", "/mock", {{"Cookie", "broken"}}, std::string("\xff\xfe", 2));
  ASSERT_TRUE(test::wait_until([] { return sink->has("请求体内容: Binary data or invalid UTF-8 content"); }));
}

TEST(HttpAuth, MissingPoolAndUnreadableSession) {
  http_server::AppInputs in;
  in.sessions = std::make_shared<const web::SessionCodec>(web::SessionKey::generate());
  auto app = http_server::make_app(in);
  auto run = [&](web::Verb m, const char* target) {
    auto req = web::make_request(m, target);
    net::io_context io;
    return test::run_coro(io, app->handle(req));
  };
  auto r = run(web::Verb::get, "/x");
  EXPECT_EQ(r.status, web::Status::internal_server_error);
  EXPECT_EQ(r.body, "数据库连接池未配置");
  EXPECT_EQ(r.headers.count(web::http::field::content_type), 0u);
  EXPECT_EQ(run(web::Verb::get, "/mock").status, web::Status::method_not_allowed);  // public: passes
}

// start_http_server against RUN_PARAMS, in a scratch working directory.
class StartHttpServer : public ::testing::Test {
 protected:
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("brisvane-http-" + std::to_string(::getpid()));
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();

  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    logs::add_sink(sink);
    logs::get("brisvane::http_server")->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    GLOBAL_SHUTDOWN_REQUESTED = false;
    logs::remove_sink(sink);
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
  }
  void use_port(std::uint16_t p) {
    RUN_PARAMS().write([p](SRunParam& s) {
      s.hostip = "127.0.0.1";
      s.hostport = p;
    });
  }
};

TEST_F(StartHttpServer, BindErrorIsReturnedAndLogged) {
  net::io_context io;
  net::ip::tcp::acceptor taken(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto p = taken.local_endpoint().port();
  use_port(p);
  auto result = test::run_coro(io, http_server::start_http_server(DbPool(), nullptr));
  std::string text = "绑定地址127.0.0.1:" + std::to_string(p) + "失败: Address already in use (os error 98)";
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, text);
  EXPECT_TRUE(sink->has("当前运行分支: HTTP (feature enable_https 未启用)"));
  EXPECT_TRUE(sink->has(text));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "web"));
}

TEST_F(StartHttpServer, ShutdownFlagAlreadySet) {
  use_port(test::free_port());
  GLOBAL_SHUTDOWN_REQUESTED = true;
  net::io_context io;
  auto result = test::run_coro(io, http_server::start_http_server(DbPool(), nullptr));
  EXPECT_FALSE(result);
  EXPECT_TRUE(sink->has("检测到全局关闭请求，关闭HTTP服务器"));
  EXPECT_TRUE(sink->has("收到关闭信号，HTTP服务器正在关闭"));
}

TEST_F(StartHttpServer, SignalsEndTheRunNormally) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    auto p = test::free_port();
    use_port(p);
    std::optional<std::string> result = "not finished";
    std::thread t([&] {
      net::io_context io;
      result = test::run_coro(io, http_server::start_http_server(DbPool(), nullptr));
    });
    ASSERT_TRUE(test::wait_until([&] { return sink->count_containing("HTTP 服务器监听地址: 127.0.0.1:" + std::to_string(p)) == 1; }));
    test::HttpClient idle("127.0.0.1", p);
    EXPECT_EQ(idle.request("GET", "/mock").status, 405u);
    ::raise(sig);
    t.join();
    EXPECT_FALSE(result) << sig;
  }
  EXPECT_EQ(sink->count_containing("HTTP 服务器运行正常"), 3u);
}

}  // namespace
}  // namespace brisvane
