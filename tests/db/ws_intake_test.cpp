// The /talk intake against the real database: authorisation and the registry, report rows, statistic
// rows (daily rows on the UTC date, one row under concurrency), client requests, and the pass-through
// publish.
#include "mqtt_server/passthrough.h"
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "task_scheduler/task_scheduler.h"
#include "websocket_server/ws_intake.h"
#include "websocket_server/ws_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

namespace brisvane::websocket_server {
namespace {

using nlohmann::json;
namespace net = boost::asio;
namespace beast = boost::beast;

class FakeSession : public AuthorisingSession {
 public:
  std::optional<std::string> try_send(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    return std::nullopt;
  }
  std::string debug() const override { return "FakeSession"; }
  void note_registered(const std::string& key) override {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> keys_;
};

class WsIntake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new test::TestDatabase(test::TestDatabase::Schema::Create); }
  static void TearDownTestSuite() { delete db_; }

  // Runs the report intake and its store task to the end.
  void report(const WSClientReport& r) {
    net::io_context io;
    auto failure = handle_report_content(r, db_->pool(), io.get_executor());
    EXPECT_FALSE(failure) << *failure;
    io.run();
  }
  std::optional<std::string> statistic(WSClientStatistics s) {
    return test::run_coro(handle_report_statistic(db_->pool(), std::move(s)));
  }
  static WSClientStatistics stat(std::string type, std::optional<json> content, std::string device = "D1",
                                 std::optional<std::string> script = std::string("s.air")) {
    WSClientStatistics s;
    s.device_id = std::move(device);
    s.script_name = std::move(script);
    s.serial = "SER";
    s.statistic_type = std::move(type);
    s.description = "d";
    s.content = std::move(content);
    return s;
  }
  std::string one(const std::string& sql) { return db_->query_strings(sql).at(0).at(0); }

  static test::TestDatabase* db_;
};
test::TestDatabase* WsIntake::db_ = nullptr;

TEST_F(WsIntake, AuthorisationMatchesTheTokenExactlyAndRegisters) {
  db_->exec("INSERT INTO users (userNo, userName, password, token) VALUES ('DEVA', 'dev a', 'x', '" +
            pub_func::token_digest("Tok-Exact-1") + "')");
  db_->exec("INSERT INTO users (userNo, userName, password, token) VALUES ('DEVN', 'dev n', 'x', NULL)");
  auto tm = task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
  struct Case {
    const char* account;
    const char* token;
    const char* reply;
  };
  const Case cases[] = {
      {"DEVA", "Tok-Exact-1", R"({"msg":"登录成功！","ret":0})"},
      {"DEVA", "tok-exact-1", R"({"msg":"未查询到登录信息！","ret":-1})"},
      {"DEVA", "wrong", R"({"msg":"未查询到登录信息！","ret":-1})"},
      {"DEVN", "", R"({"msg":"未查询到登录信息！","ret":-1})"},
      {"NOPE", "Tok-Exact-1", R"({"msg":"未查询到登录信息！","ret":-1})"},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<FakeSession>();
    test::run_coro(handle_ws_auth(c.account, c.token, db_->pool(), tm, session));
    ASSERT_EQ(session->sent().size(), 1u) << c.account << "/" << c.token;
    EXPECT_EQ(session->sent()[0], c.reply) << c.account << "/" << c.token;
    bool ok = std::string(c.reply).find("\"ret\":0") != std::string::npos;
    EXPECT_EQ(tm->ws_sessions.find(registry_key(c.token)) == session, ok) << c.token;
    EXPECT_EQ(session->keys().size(), ok ? 1u : 0u);
  }
  EXPECT_EQ(tm->ws_sessions.size(), 1u);
}

TEST_F(WsIntake, ReportsBecomeRowsWhateverTheirContentReads) {
  struct Case {
    const char* serial;
    const char* type;
    json content;
    const char* stored;
  };
  const Case cases[] = {
      {"R1", "task_200_ads",
       json::parse(R"({"startTime":1,"endTime":2,"adCount":3,"coins":[5,7],"totalCoins":12,"medianCoins":6,"avgCoins":6})"),
       R"({"adCount":3,"avgCoins":6,"coins":[5,7],"endTime":2,"medianCoins":6,"startTime":1,"totalCoins":12})"},
      {"R2", "stop", json::parse(R"({"type":"level_switch","startTime":1,"endTime":2,"reason":"x"})"),
       R"({"endTime":2,"reason":"x","startTime":1,"type":"level_switch"})"},
      {"R3", "level", json::object(), "{}"},
      {"R4", "stop", json("just text"), "\"just text\""},
      {"R5", "Undefined", json(nullptr), "null"},
      {"R6", "task_active", json(42), "42"},
  };
  test::LogCapture logs;
  for (const auto& c : cases) {
    WSClientReport r;
    r.client_id = "DEVR";
    r.serial = c.serial;
    r.style_name = c.type;
    r.content = c.content;
    report(r);
  }
  for (const auto& c : cases) {
    auto rows = db_->query_strings(std::string("SELECT report_type, content, user_token, script_name, description "
                                               "FROM report_records WHERE serial = '") + c.serial + "'");
    ASSERT_EQ(rows.size(), 1u) << c.serial;
    EXPECT_EQ(rows[0][0], c.type);
    EXPECT_EQ(json::parse(rows[0][1]), json::parse(c.stored)) << c.serial;
    EXPECT_EQ(rows[0][2], "NULL");
    EXPECT_EQ(rows[0][3], "NULL");
    EXPECT_EQ(rows[0][4], "NULL");
  }
  EXPECT_TRUE(logs.contains("处理200广告任务报告: Task200AdsReport { type: None, start_time: 1"));
  EXPECT_TRUE(logs.contains("处理停止报告: StopReport { type: None, start_time: 1, end_time: 2, reason: \"x\" }"));
  EXPECT_TRUE(logs.contains("转换为 WsReportContent 失败: unknown variant `level`"));
  EXPECT_EQ(logs.count("成功保存报告记录: device_id=DEVR"), 6u);

  // A value the column refuses is logged with the database's text.
  WSClientReport too_long;
  too_long.client_id = std::string(70, 'x');
  too_long.serial = "R7";
  too_long.style_name = "stop";
  report(too_long);
  EXPECT_TRUE(logs.contains("保存报告记录失败: "));
}

// Rows queued together go in one statement; a row the server refuses costs only itself.
TEST_F(WsIntake, ReportWriterKeepsTheGoodRowsOfARefusedStatement) {
  test::LogCapture logs;
  net::io_context io;
  auto writer = std::make_shared<ReportWriter>(db_->pool(), io.get_executor());
  int released = 0;
  for (int i = 0; i < 5; ++i) {
    ReportRow row;
    row.device_id = i == 2 ? std::string(70, 'x') : "DEVW";
    row.serial = "W" + std::to_string(i);
    row.report_type = "stop";
    row.content = "{}";
    writer->add(std::move(row), TaskTicket(static_cast<void*>(nullptr), [&](void*) { ++released; }));
  }
  io.run();
  EXPECT_EQ(released, 5);
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_records WHERE device_id = 'DEVW'"), "4");
  EXPECT_EQ(logs.count("保存报告记录失败: "), 1u);
  EXPECT_EQ(logs.count("成功保存报告记录: device_id=DEVW"), 4u);
}

TEST_F(WsIntake, StatisticsFillTheirTables) {
  test::LogCapture logs;
  EXPECT_FALSE(statistic(stat("income", json::parse(R"({"coin":10,"cash":1})"))));
  EXPECT_FALSE(statistic(stat("income", json::parse(R"({"coin":25,"cash":2.5})"))));
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income_history WHERE device_id = 'D1'"), "2");
  auto daily = db_->query_strings("SELECT coin, cash FROM report_income WHERE device_id = 'D1'");
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(daily[0][0], "25");
  EXPECT_EQ(daily[0][1], "2.5");

  EXPECT_FALSE(statistic(stat("cash", json::parse(R"({"time":"t1","change":0.1,"balance":null,"origin":"o"})"))));
  auto cash = db_->query_strings("SELECT `change`, balance, description FROM report_cash_history WHERE device_id = 'D1'");
  ASSERT_EQ(cash.size(), 1u);
  EXPECT_EQ(std::stod(cash[0][0]), static_cast<double>(0.1f));
  EXPECT_EQ(cash[0][1], "NULL");
  EXPECT_EQ(cash[0][2], "NULL");

  EXPECT_FALSE(statistic(stat("statistic", json::parse(R"({"a":1})"))));
  EXPECT_FALSE(statistic(stat("performance", json::parse(R"({"b":2})"))));
  auto free_form = db_->query_strings("SELECT statistic_type, content FROM report_statistics WHERE device_id = 'D1'");
  ASSERT_EQ(free_form.size(), 1u);
  EXPECT_EQ(free_form[0][0], "performance");
  EXPECT_EQ(json::parse(free_form[0][1]), json::parse(R"({"b":2})"));
  EXPECT_FALSE(statistic(stat("statistic", json(1), "D1", std::nullopt)));
  EXPECT_FALSE(statistic(stat("statistic", json(2), "D1", std::nullopt)));
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_statistics WHERE device_id = 'D1' AND script_name IS NULL"), "2");

  struct Failure {
    WSClientStatistics s;
    const char* text;  // prefix
  };
  const Failure failures[] = {
      {stat("income", std::nullopt, "D2"), "Income statistic type requires content"},
      {stat("income", json::parse(R"({"coin":1.5,"cash":1})"), "D2"), "Failed to parse income content: invalid type"},
      {stat("cash", std::nullopt, "D2"), "Cash statistic type requires content"},
      {stat("statistic", std::nullopt, "D2"), "Statistic type requires content"},
      {stat("income", json::parse(R"({"coin":1,"cash":1})"), "D2", std::nullopt), "Failed to insert income history: "},
  };
  for (const auto& f : failures) {
    auto failure = statistic(f.s);
    ASSERT_TRUE(failure) << f.text;
    EXPECT_EQ(failure->rfind(f.text, 0), 0u) << *failure;
  }
  EXPECT_FALSE(statistic(stat("Income", json::parse(R"({"coin":1,"cash":1})"), "D2")));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Unknown statistic type: Income"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income_history WHERE device_id = 'D2'"), "0");
}

// The day is the UTC date: under a zone whose local date is another one right now, the second
// statistic of the day still finds the first one's row; and concurrent statistics of one key on
// several threads leave one row.
TEST_F(WsIntake, DailyIncomeRowIsOneUnderAnotherLocalDateAndConcurrency) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  auto now = std::chrono::system_clock::now();
  auto hour = std::chrono::duration_cast<std::chrono::hours>(now - std::chrono::floor<std::chrono::days>(now)).count();
  // POSIX zones: UTC-14 is fourteen hours east (a later date from 10:00 UTC), UTC+12 twelve west
  // (an earlier date before 12:00 UTC).
  setenv("TZ", hour >= 12 ? "UTC-14" : "UTC+12", 1);
  tzset();
  EXPECT_FALSE(statistic(stat("income", json::parse(R"({"coin":1,"cash":1})"), "DTZ")));
  EXPECT_FALSE(statistic(stat("income", json::parse(R"({"coin":2,"cash":1})"), "DTZ")));
  EXPECT_FALSE(statistic(stat("statistic", json(1), "DTZ")));
  EXPECT_FALSE(statistic(stat("statistic", json(2), "DTZ")));
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income WHERE device_id = 'DTZ'"), "1");
  EXPECT_EQ(one("SELECT coin FROM report_income WHERE device_id = 'DTZ'"), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_statistics WHERE device_id = 'DTZ'"), "1");

  // Four single-threaded contexts, like the HTTP workers.
  std::vector<std::unique_ptr<net::io_context>> workers;
  std::vector<std::future<std::optional<std::string>>> results;
  for (int w = 0; w < 4; ++w) workers.push_back(std::make_unique<net::io_context>());
  for (int i = 0; i < 20; ++i) {
    auto s = stat("income", json::parse(fmt::format(R"({{"coin":{},"cash":1}})", i)), "DCONC");
    results.push_back(net::co_spawn(*workers[i % 4], handle_report_statistic(db_->pool(), std::move(s)), net::use_future));
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&io = *w] { io.run(); });
  for (auto& r : results) EXPECT_FALSE(r.get());
  for (auto& t : threads) t.join();
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income WHERE device_id = 'DCONC'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income_history WHERE device_id = 'DCONC'"), "20");
}

TEST_F(WsIntake, RequestsRegisterBlocksAndActionLogRows) {
  auto tm = task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
  tm->task_scheduler = task_scheduler::TaskScheduler::create();
  test::LogCapture logs;
  auto request = [&](const std::string& text) {
    auto read = read_ws_client_message(text);
    ASSERT_TRUE(read.message) << read.error;
    net::io_context io;
    handle_client_request(std::get<WSClientRequest>(*read.message), db_->pool(), tm, io.get_executor());
    io.run();
  };
  request(R"({"type":"request","deviceId":"DQ","scriptName":"a.air","serial":"q1","desc":"why","content":{"requestType":"stop_schedule","stop_until":"2090-01-01 00:00:00","always_disable":true,"comment":"c"}})");
  request(R"({"type":"request","deviceId":"DQ","scriptName":"a.air","serial":"q2","content":{"requestType":"stop_schedule","stop_until":"tomorrow","always_disable":false,"comment":"c"}})");
  request(R"({"type":"request","deviceId":"DQ","scriptName":"a.air","serial":"q3","content":{"requestType":"Undefined","x":1}})");
  request(R"({"type":"request","deviceId":"DQ","serial":"q4","content":{"requestType":"stop_schedule","stop_until":"tomorrow","always_disable":false,"comment":"c"}})");

  auto blocks = tm->task_scheduler->commands->get("DQ");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[0].status, task_scheduler::CommandStatus::Running);
  EXPECT_EQ((*blocks)[0].script_name, std::optional<std::string>("a.air"));
  EXPECT_EQ((*blocks)[1].status, task_scheduler::CommandStatus::Cancelled);
  EXPECT_FALSE((*blocks)[2].script_name);

  auto rows = db_->query_strings("SELECT content, comments, invoker FROM device_action_logs WHERE device_id = 'DQ' ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);  // the one without a script name is refused by the column
  EXPECT_EQ(rows[0][0], R"({"requestType":"stop_schedule","stop_until":"2090-01-01 00:00:00","always_disable":true,"comment":"c"})");
  EXPECT_EQ(rows[0][1], "why");
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(json::parse(rows[2][0]), json::parse(R"({"requestType":"Undefined","x":1})"));
  EXPECT_TRUE(logs.contains("未知的请求类型:Undefined({\"x\":1})"));
  EXPECT_TRUE(logs.contains("停止调度请求缺少scriptName"));
  EXPECT_TRUE(logs.contains("保存客户端请求行为日志失败: "));
}

// A pool without a free connection in time is waited for again: the row is stored once the pool has
// one, with one line for the first retry and one for its end (the bound of the retries: store_retry_test).
TEST_F(WsIntake, StoresWaitForABusyPool) {
  auto options = db_->pool_options();
  options.max_connections = 1;
  options.min_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(50);
  db::DbPool small = db_->open_pool(options);
  auto tm = task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());

  struct Case {
    std::string name;
    std::function<void(net::io_context&, const std::string& device, std::optional<std::string>& failure)> start;
    std::string count_sql;  // rows of `device` ('?')
  };
  auto statistic_case = [&](std::string type, json content) {
    return [&small, type, content](net::io_context& io, const std::string& device, std::optional<std::string>& failure) {
      net::co_spawn(io, handle_report_statistic(small, stat(type, content, device)),
                    [&failure](std::exception_ptr, std::optional<std::string> f) { failure = f ? *f : "ok"; });
    };
  };
  const Case cases[] = {
      {"income", statistic_case("income", json::parse(R"({"coin":3,"cash":1})")),
       "SELECT (SELECT COUNT(*) FROM report_income_history WHERE device_id = '?') + "
       "(SELECT COUNT(*) FROM report_income WHERE device_id = '?')"},
      {"statistic", statistic_case("statistic", json::parse(R"({"a":1})")),
       "SELECT COUNT(*) FROM report_statistics WHERE device_id = '?'"},
      {"request",
       [&](net::io_context& io, const std::string& device, std::optional<std::string>&) {
         auto read = read_ws_client_message(
             R"({"type":"request","deviceId":")" + device +
             R"(","scriptName":"a.air","serial":"b1","content":{"requestType":"Undefined","x":1}})");
         ASSERT_TRUE(read.message) << read.error;
         handle_client_request(std::get<WSClientRequest>(*read.message), small, tm, io.get_executor());
       },
       "SELECT COUNT(*) FROM device_action_logs WHERE device_id = '?'"},
  };
  auto sql_for = [](std::string sql, const std::string& device) {
    for (auto at = sql.find('?'); at != std::string::npos; at = sql.find('?', at)) sql.replace(at, 1, device);
    return sql;
  };
  auto run_until = [](net::io_context& io, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = "BUSY-" + c.name;
    test::LogCapture logs;
    net::io_context io;
    auto held = test::run_coro(io, small.acquire());
    std::optional<std::string> failure;
    c.start(io, device, failure);
    ASSERT_TRUE(run_until(io, [&] { return logs.contains("未送达数据库，稍后重试: pool timed out"); }));
    held = db::Lease();
    io.restart();
    io.run();
    EXPECT_NE(one(sql_for(c.count_sql, device)), "0");
    EXPECT_TRUE(!failure || *failure == "ok") << *failure;
    EXPECT_EQ(logs.count("未送达数据库，稍后重试"), 1u);
    EXPECT_EQ(logs.count("次后成功"), 1u);
    EXPECT_FALSE(logs.contains("失败"));
  }
}

// A session's mailbox refuses once 64 frames wait for the client.
TEST(WsSessionMailbox, RefusesBeyondItsQueueLimit) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  auto session = std::make_shared<ActorAttendanceSession>(beast::tcp_stream(std::move(server)), "peer", db::DbPool{},
                                                          task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>()), true);
  for (std::size_t i = 0; i < ActorAttendanceSession::DELIVERY_LIMIT; ++i) {
    EXPECT_FALSE(session->try_deliver("frame")) << i;
  }
  auto refused = session->try_deliver("one too many");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("full"), std::string::npos) << *refused;
}

class RecordingPublisher : public MqttPublisher {
 public:
  explicit RecordingPublisher(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {}
  std::optional<std::string> publish(const std::string& topic, std::string payload, int qos, bool retain) override {
    std::lock_guard lock(mutex);
    published.push_back({topic, std::move(payload), qos, retain});
    return refusal_;
  }
  struct Publish {
    std::string topic, payload;
    int qos;
    bool retain;
  };
  std::mutex mutex;
  std::vector<Publish> published;

 private:
  std::optional<std::string> refusal_;
};

TEST(WsPassthrough, PublishesExactlyOnceNotRetainedAndLogsRefusals) {
  test::LogCapture logs;
  auto ok = std::make_shared<RecordingPublisher>();
  mqtt_server::publish_passthrough({"qorn/h1/up", ok}, R"({"cmd":"passthrough","data":{"type":"ping"}})");
  ASSERT_EQ(ok->published.size(), 1u);
  EXPECT_EQ(ok->published[0].topic, "qorn/h1/up");
  EXPECT_EQ(ok->published[0].payload, R"({"cmd":"passthrough","data":{"type":"ping"}})");
  EXPECT_EQ(ok->published[0].qos, 2);
  EXPECT_FALSE(ok->published[0].retain);
  EXPECT_FALSE(logs.contains("MQTT透传发布失败"));

  // The session's copy of a frame: wrapped, keys sorted, the token masked; no context, no copy.
  set_mqtt_publish_ctx(MqttPublishContext{"up", ok});
  copy_frame_to_cloud(json::parse(R"({"type":"authorize","accountNo":"a","userToken":"Secret-Token-123"})"));
  set_mqtt_publish_ctx(std::nullopt);
  ASSERT_EQ(ok->published.size(), 2u);
  EXPECT_EQ(ok->published[1].payload,
            R"({"cmd":"passthrough","data":{"accountNo":"a","type":"authorize","userToken":"Secr…"}})");
  copy_frame_to_cloud(json::parse(R"({"type":"ping"})"));
  EXPECT_EQ(ok->published.size(), 2u);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "WebSocket透传到MQTT失败: MQTT未初始化"));

  auto refusing = std::make_shared<RecordingPublisher>(std::string("the client is not connected"));
  mqtt_server::publish_passthrough({"t", refusing}, "{}");
  EXPECT_TRUE(logs.has(spdlog::level::err, "MQTT透传发布失败: the client is not connected"));
}

}  // namespace
}  // namespace brisvane::websocket_server
