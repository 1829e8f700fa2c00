// The /talk endpoint on the real binary and MariaDB: the upgrade, frames and limits, the reader's error
// replies, authorisation, the write gate, intake rows, stop notices (by hand and by an inform stop of
// a real run, with the kill fallback when no session is there), misbehaving clients, and no token in
// the log.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"
#include "support/ws_client.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace brisvane::test {
namespace {

using nlohmann::json;
using Kind = WsClient::Message::Kind;
namespace net = boost::asio;

const std::string OP_TOKEN = "Op-Token-7f3c91d2aa";
const std::string DEV_TOKEN = "Dev1-Token-Secret-Q8xZ";
const std::string SER_TOKEN = "Ser1-Token-Secret-M4kP";

std::string demo_package() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ws-pkg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "demo.air");
  std::ofstream(dir / "demo.air" / "demo.py") << "print('hi')\n";
  std::string cmd = "cd '" + dir.string() + "' && zip -qr demo.zip demo.air";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("zip is needed for this test");
  std::ifstream in(dir / "demo.zip", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove_all(dir);
  return bytes.str();
}

std::string auth_frame(const std::string& account, const std::string& token) {
  return json{{"type", "authorize"}, {"accountNo", account}, {"userToken", token}}.dump();
}

std::string report_frame(const std::string& serial, const std::string& type = "stop") {
  return json{{"type", "report"}, {"deviceId", "DEV1"}, {"userToken", DEV_TOKEN}, {"scriptName", "s.air"},
              {"serial", serial}, {"reportType", type},  {"content", json::object()}}
      .dump();
}

class WsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase;
    auto user = [](const std::string& no, const std::string& token) {
      db_->exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('" + no + "', '" + no +
                "', 'x', '" + pub_func::token_digest(token) + "', '0')");
    };
    user("op", OP_TOKEN);
    user("DEV1", DEV_TOKEN);
    user("SER1", SER_TOKEN);
    port_ = free_tcp_port();
    ServiceOptions o;
    o.config_ini = "[tcp]\nhostport=" + std::to_string(port_) + "\n" + test_mysql_section(db_->name()) +
                   "\n[misc]\nstop_method=inform\n[airtest]\nairtest_path=" BRISVANE_FIXTURES_DIR
                   "/bin/fake_runner\nair_script_path=\nair_log_path=runs\n[task]\nautostart=false\n";
    o.files["scripts/demo.air"] = demo_package();
    o.scratch_files["adb/devices.txt"] = "List of devices attached\nSER1\tdevice\n\n";
    o.scratch_files["runner/control"] = "SLEEP=60\n";
    o.scratch_files["tmp/"] = "";
    o.env["VORN_ENV"] = "dev";
    o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
    o.env["FAKE_RUNNER_DIR"] = "@SCRATCH@/runner";
    o.env["TMPDIR"] = "@SCRATCH@/tmp";
    o.fake_bin_first = true;
    svc_ = new ServiceProcess(o);
    ASSERT_TRUE(svc_->wait_for_port(port_, std::chrono::seconds(30)));
  }
  static void TearDownTestSuite() {
    // The log never holds a token in clear.
    std::string log = svc_->run_log();
    EXPECT_EQ(log.find(DEV_TOKEN), std::string::npos);
    EXPECT_EQ(log.find(SER_TOKEN), std::string::npos);
    EXPECT_EQ(log.find(OP_TOKEN), std::string::npos);
    svc_->stop(SIGINT);
    svc_->wait_exit(std::chrono::seconds(20));
    delete svc_;
    delete db_;
  }

  static HttpReply get(const std::string& target) {
    return http_request("127.0.0.1", port_, "GET", target, {{"Authorization", OP_TOKEN}});
  }
  // A session authorised as `account`.
  static std::unique_ptr<WsClient> authorised(const std::string& account, const std::string& token) {
    auto ws = std::make_unique<WsClient>(port_);
    ws->send_text(auth_frame(account, token));
    EXPECT_EQ(ws->read_text(), R"({"msg":"登录成功！","ret":0})");
    return ws;
  }
  static std::string one(const std::string& sql) { return db_->query_strings(sql).at(0).at(0); }

  static TestDatabase* db_;
  static ServiceProcess* svc_;
  static std::uint16_t port_;
};
TestDatabase* WsServer::db_ = nullptr;
ServiceProcess* WsServer::svc_ = nullptr;
std::uint16_t WsServer::port_ = 0;

TEST_F(WsServer, PlainRequestIsRefusedWith500AndEmptyBody) {
  auto reply = http_request("127.0.0.1", port_, "GET", "/talk");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(svc_->wait_for_log("WebSocket连接建立失败，程序将退出！"));
}

TEST_F(WsServer, FramesEchoAndUnreadableTextsAreAnswered) {
  WsClient ws(port_);
  ws.send_binary(std::string("\x00\x01\xff", 3));
  auto echo = ws.read();
  EXPECT_EQ(echo.kind, Kind::Binary);
  EXPECT_EQ(echo.data, std::string("\x00\x01\xff", 3));
  ws.ping("abc");
  auto pong = ws.read();
  EXPECT_EQ(pong.kind, Kind::Pong);
  EXPECT_EQ(pong.data, "abc");

  struct Case {
    std::string text;
    std::string msg;
  };
  const Case cases[] = {
      {"hello", "不支持的消息类型: invalid JSON syntax at line 1 column 1"},
      {R"({"type":"ping"})",
       "不支持的消息类型: unknown variant `ping`, expected one of `authorize`, `report`, `action`, `statistic`, "
       "`request` at line 1 column 15"},
      {R"({"type":"report","deviceId":"d","serial":"s","reportType":"x"})", "不支持的消息类型: missing field `content`"},
      {R"({"type":"action","action":"stop","serial":"s","ret":70000})",
       "不支持的消息类型: invalid value: integer `70000`, expected i16"},
  };
  for (const auto& c : cases) {
    ws.send_text(c.text);
    EXPECT_EQ(ws.read_text(), json({{"msg", c.msg}, {"ret", -1}}).dump()) << c.text;
  }
  // An action answer gets no reply; the next message's reply comes first.
  ws.send_text(R"({"type":"action","action":"stop","serial":"s","ret":0})");
  ws.send_text("[]");
  EXPECT_NE(ws.read_text().find("invalid length 0"), std::string::npos);

  ws.close(4001, "bye");
  auto closed = ws.read();
  EXPECT_EQ(closed.kind, Kind::Close);
  EXPECT_EQ(closed.close_code, 4001);
  EXPECT_TRUE(svc_->wait_for_log("Received close request from client: Some(CloseReason { code: 4001"));
}

// The answer to a client's close frame carries its code and its reason.
TEST_F(WsServer, CloseIsAnsweredWithTheClientsCodeAndReason) {
  struct Case {
    std::uint16_t code;
    std::string reason;
  };
  const Case cases[] = {{1000, "bye"}, {4001, "gone for the night"}, {1001, ""}, {0, ""}};
  for (const auto& c : cases) {
    WsClient ws(port_);
    ws.close(c.code, c.reason);
    auto closed = ws.read();
    EXPECT_EQ(closed.kind, Kind::Close) << c.code;
    EXPECT_EQ(closed.close_code, c.code);
    EXPECT_EQ(closed.data, c.reason) << c.code;
  }
}

// The close request is logged when its frame arrives, while the client still holds the connection.
TEST_F(WsServer, CloseRequestIsLoggedWhenItsFrameArrives) {
  WsClient ws(port_);
  ws.send_raw(ws_frame(8, std::string("\x0f\xa2", 2) + "still-open"));  // code 4002
  EXPECT_TRUE(svc_->wait_for_log(
      R"(Received close request from client: Some(CloseReason { code: 4002, description: Some("still-open") }))",
      std::chrono::seconds(5)));
  auto closed = ws.read();
  EXPECT_EQ(closed.kind, Kind::Close);
  EXPECT_EQ(closed.close_code, 4002);
}

TEST_F(WsServer, AuthorisationAndTheWriteGate) {
  WsClient ws(port_);
  // Before authorising, writes are refused and store nothing.
  ws.send_text(report_frame("gate-1"));
  EXPECT_EQ(ws.read_text(), R"({"msg":"未授权的WebSocket会话","ret":-1,"serial":"gate-1"})");
  ws.send_text(auth_frame("DEV1", "dev1-token-secret-q8xz"));  // wrong case
  EXPECT_EQ(ws.read_text(), R"({"msg":"未查询到登录信息！","ret":-1})");
  ws.send_text(auth_frame("DEV1", "wrong"));
  EXPECT_EQ(ws.read_text(), R"({"msg":"未查询到登录信息！","ret":-1})");
  ws.send_text(R"({"type":"statistic","deviceId":"DEV1","serial":"gate-2","statisticType":"income","content":{"coin":1,"cash":1}})");
  EXPECT_EQ(ws.read_text(), R"({"msg":"未授权的WebSocket会话","ret":-1,"serial":"gate-2"})");

  ws.send_text(auth_frame("DEV1", DEV_TOKEN));
  EXPECT_EQ(ws.read_text(), R"({"msg":"登录成功！","ret":0})");
  ws.send_text(report_frame("gate-3"));
  EXPECT_EQ(ws.read_text(), R"({"msg":"收到客户端上报信息: stop","ret":0,"serial":"gate-3"})");
  EXPECT_TRUE(wait_until([] { return one("SELECT COUNT(*) FROM report_records WHERE serial = 'gate-3'") == "1"; }));
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_records WHERE serial = 'gate-1'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM report_income_history WHERE serial = 'gate-2'"), "0");
}

TEST_F(WsServer, IntakeRepliesAndRows) {
  auto ws = authorised("DEV1", DEV_TOKEN);
  struct Case {
    std::string frame;
    std::string reply;
    std::string count_sql;
  };
  const Case cases[] = {
      {report_frame("in-1", "task_active"), R"({"msg":"收到客户端上报信息: task_active","ret":0,"serial":"in-1"})",
       "SELECT COUNT(*) FROM report_records WHERE serial = 'in-1' AND content = '{}'"},
      {R"({"type":"report","deviceId":"DEV1","serial":"in-2","reportType":"stop","content":null})",
       R"({"msg":"收到客户端上报信息: stop","ret":0,"serial":"in-2"})",
       "SELECT COUNT(*) FROM report_records WHERE serial = 'in-2' AND content = 'null' AND script_name IS NULL"},
      {R"({"type":"report","deviceId":"DEV1","serial":"in-3","reportType":"stop","content":17})",
       R"({"msg":"收到客户端上报信息: stop","ret":0,"serial":"in-3"})",
       "SELECT COUNT(*) FROM report_records WHERE serial = 'in-3' AND content = '17'"},
      {R"({"type":"statistic","deviceId":"DEV1","scriptName":"s.air","serial":"in-4","statisticType":"income","content":{"coin":7,"cash":1.5}})",
       R"({"msg":"统计信息已接收并处理","ret":0,"serial":"in-4"})",
       "SELECT COUNT(*) FROM report_income WHERE device_id = 'DEV1' AND coin = 7"},
      {R"({"type":"statistic","deviceId":"DEV1","scriptName":"s.air","serial":"in-5","statisticType":"cash","content":{"time":"t","change":2,"origin":"o"}})",
       R"({"msg":"统计信息已接收并处理","ret":0,"serial":"in-5"})",
       "SELECT COUNT(*) FROM report_cash_history WHERE device_id = 'DEV1' AND `change` = 2"},
      {R"({"type":"statistic","deviceId":"DEV1","scriptName":"s.air","serial":"in-6","statisticType":"performance","content":[1,2]})",
       R"({"msg":"统计信息已接收并处理","ret":0,"serial":"in-6"})",
       "SELECT COUNT(*) FROM report_statistics WHERE serial = 'in-6' AND statistic_type = 'performance'"},
      {R"({"type":"request","deviceId":"DEV1","scriptName":"s.air","serial":"in-7","content":{"requestType":"Undefined","x":1}})",
       R"({"msg":"客户端请求已记录","ret":0,"serial":"in-7"})",
       "SELECT COUNT(*) FROM device_action_logs WHERE device_id = 'DEV1' AND content = '{\"requestType\":\"Undefined\",\"x\":1}'"},
  };
  for (const auto& c : cases) {
    ws->send_text(c.frame);
    EXPECT_EQ(ws->read_text(), c.reply) << c.frame;
  }
  for (const auto& c : cases) EXPECT_TRUE(wait_until([&] { return one(c.count_sql) == "1"; })) << c.count_sql;

  // A message in fragments is put together again.
  std::string frame = report_frame("in-8");
  ws->send_fragments({frame.substr(0, 10), frame.substr(10, 30), frame.substr(40)});
  EXPECT_EQ(ws->read_text(), R"({"msg":"收到客户端上报信息: stop","ret":0,"serial":"in-8"})");
}

// Statistics that cannot be written yet (their daily table locked by another connection) wait without
// taking the pool from others: a database read over HTTP is answered meanwhile, whether the burst is
// several sessions on one daily row or one session on many; afterwards every answered statistic is
// stored.
TEST_F(WsServer, StatisticBurstsLeaveThePoolToOthersAndLoseNothing) {
  struct Case {
    std::string device;
    int sessions;
    int per_session;
    bool one_key;
    int waiting_history;  // history rows written before the burst waits for the table
  };
  const Case cases[] = {{"BURST1", 4, 40, true, 10}, {"BURSTN", 1, 40, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    net::io_context io;
    auto locker = run_coro(io, db_->pool().acquire());
    (void)run_coro(io, locker.execute("LOCK TABLES report_income WRITE"));

    std::vector<std::unique_ptr<WsClient>> sessions;
    for (int k = 0; k < c.sessions; ++k) sessions.push_back(authorised("DEV1", DEV_TOKEN));
    int answered = 0;
    for (int k = 0; k < c.sessions; ++k) {
      for (int i = 0; i < c.per_session; ++i) {
        const std::string script = c.one_key ? "s.air" : "s" + std::to_string(i) + ".air";
        sessions[k]->send_text(json{{"type", "statistic"}, {"deviceId", c.device}, {"scriptName", script},
                                    {"serial", c.device + "-" + std::to_string(k) + "-" + std::to_string(i)},
                                    {"statisticType", "income"}, {"content", {{"coin", i}, {"cash", 1}}}}
                                   .dump());
      }
    }
    for (auto& ws : sessions) {
      for (int i = 0; i < c.per_session; ++i) {
        if (json::parse(ws->read_text())["ret"] == 0) ++answered;
      }
    }
    const std::string history = "SELECT COUNT(*) FROM report_income_history WHERE device_id = '" + c.device + "'";
    EXPECT_TRUE(wait_until([&] { return std::stoi(one(history)) >= c.waiting_history; }));

    auto read = get("/get_device_schedules?deviceId=" + c.device);
    (void)run_coro(io, locker.execute("UNLOCK TABLES"));
    locker = db::Lease();
    EXPECT_EQ(read.status, 200u) << read.body;
    EXPECT_EQ(json::parse(read.body, nullptr, false).value("ret", -1), 0) << read.body;

    EXPECT_EQ(answered, c.sessions * c.per_session);
    EXPECT_TRUE(wait_until([&] { return one(history) == std::to_string(answered); })) << one(history);
    const std::string daily = "SELECT COUNT(*) FROM report_income WHERE device_id = '" + c.device + "'";
    EXPECT_TRUE(wait_until([&] { return one(daily) == std::to_string(c.one_key ? 1 : c.per_session); }))
        << one(daily);
  }
  EXPECT_FALSE(svc_->wait_for_log("处理统计信息失败: pool timed out", std::chrono::milliseconds(1)));
}

TEST_F(WsServer, StopNoticeByHandReachesTheAuthorisedSessionOnce) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  const Case refused[] = {
      {"pid=1", 400, R"({"msg":"缺少device_id参数","ret":-1})"},
      {"device_id=DEV1", 400, R"({"msg":"缺少pid参数","ret":-1})"},
      {"device_id=DEV1&pid=-1", 400, R"({"msg":"pid必须是有效的数字","ret":-1})"},
      {"device_id=DEV1&pid=4294967296", 400, R"({"msg":"pid必须是有效的数字","ret":-1})"},
      {"device_id=DEV1&pid=12a", 400, R"({"msg":"pid必须是有效的数字","ret":-1})"},
      {"device_id=DEV1&pid=", 400, R"({"msg":"pid必须是有效的数字","ret":-1})"},
      {"device_id=NOBODY&pid=5", 500, R"({"msg":"停止命令发送失败","ret":-1})"},
  };
  for (const auto& c : refused) {
    auto reply = get("/test_inform_shutdown?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }

  auto ws = authorised("DEV1", DEV_TOKEN);
  auto reply = get("/test_inform_shutdown?device_id=DEV1&pid=7&pid=%2B42");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"msg":"停止命令发送成功","ret":0})");
  auto notice = json::parse(ws->read_text());
  EXPECT_EQ(notice["type"], "action");
  EXPECT_EQ(notice["action"], "stop");
  EXPECT_EQ(notice["extendData"], "42");
  EXPECT_EQ(notice["serial"].get<std::string>().rfind("SERIAL_", 0), 0u);
  EXPECT_EQ(ws->read(std::chrono::milliseconds(300)).kind, Kind::Timeout);

  // Once the session has ended, its entry is gone and the notice reports failure.
  ws->close();
  EXPECT_TRUE(ws->wait_closed());
  EXPECT_TRUE(wait_until([] { return get("/test_inform_shutdown?device_id=DEV1&pid=1").status == 500; }));
}

TEST_F(WsServer, ProtocolErrorEndsTheSessionAndItsRegistration) {
  auto ws = authorised("DEV1", DEV_TOKEN);
  bool cut_off = false;  // the server may close while the frame is still being written
  try {
    ws->send_text(std::string(70000, 'x'));
  } catch (const std::exception&) {
    cut_off = true;
  }
  EXPECT_TRUE(cut_off || ws->wait_closed());
  EXPECT_TRUE(svc_->wait_for_log("WebSocket error: "));
  EXPECT_TRUE(wait_until([] { return get("/test_inform_shutdown?device_id=DEV1&pid=1").status == 500; }));
}

TEST_F(WsServer, InformStopReachesTheDeviceAndFallsBackToKillWithoutSession) {
  const auto pid_file = svc_->scratch_dir() / "runner" / "pids";
  auto runner_pids = [&] {
    std::vector<pid_t> pids;
    std::ifstream in(pid_file);
    long p;
    while (in >> p) pids.push_back(static_cast<pid_t>(p));
    return pids;
  };

  auto ws = authorised("SER1", SER_TOKEN);
  auto started = get("/start_test?deviceId=SER1&scriptName=demo.air");
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(wait_until([&] { return runner_pids().size() == 1; }, std::chrono::seconds(20)));
  pid_t first = runner_pids()[0];
  json tasks;
  ASSERT_TRUE(wait_until([&] {
    tasks = json::parse(get("/list_devices_tasks").body, nullptr, false);
    return tasks.is_object() && tasks["count"] == 1 && tasks["tasks"][0]["pid"].is_number();
  }));
  const auto run_pid = tasks["tasks"][0]["pid"].get<std::uint64_t>();
  auto stopped = get("/stop_test?deviceId=SER1");
  EXPECT_EQ(stopped.status, 200u) << stopped.body;
  auto notice = json::parse(ws->read_text(std::chrono::seconds(10)));
  EXPECT_EQ(notice["action"], "stop");
  EXPECT_EQ(notice["extendData"], std::to_string(run_pid));
  // The device was told; nothing killed its run.
  EXPECT_FALSE(process_gone(first));
  ::kill(first, SIGKILL);

  ws->close();
  ASSERT_TRUE(ws->wait_closed());
  started = get("/start_test?deviceId=SER1&scriptName=demo.air");
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(wait_until([&] { return runner_pids().size() == 2; }, std::chrono::seconds(20)));
  pid_t second = runner_pids()[1];
  stopped = get("/stop_test?deviceId=SER1");
  EXPECT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_TRUE(wait_until([&] { return process_gone(second); }, std::chrono::seconds(15)));
}

TEST_F(WsServer, MisbehavingClientsDoNotStopTheService) {
  // A client that never reads: its echoes pile up until the session ends, by their bytes, well
  // before the frame count could end it (fewer frames are sent than that bound).
  {
    WsClient ws(port_);
    const std::string big(60000, 'b');
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      try {
        ws.send_binary(big);
      } catch (const std::exception&) {
        ended = true;
      }
    }
    EXPECT_TRUE(ended || ws.wait_closed(std::chrono::seconds(10)));
    EXPECT_TRUE(svc_->wait_for_log("发送队列已满"));
  }
  // A thousand clients that vanish in the middle of a frame.
  for (int i = 0; i < 1000; ++i) {
    WsClient ws(port_);
    ws.send_raw(ws_frame(1, R"({"type":"rep)", true, 100));
    ws.drop();
  }
  auto reply = get("/list_devices_tasks");
  EXPECT_EQ(reply.status, 200u);
  auto ws = authorised("DEV1", DEV_TOKEN);
  ws->send_text(report_frame("after-storm"));
  EXPECT_EQ(ws->read_text(), R"({"msg":"收到客户端上报信息: stop","ret":0,"serial":"after-storm"})");
}

// With the setting off, an unauthorised session may write again.
TEST(WsServerOpen, WritesWithoutAuthorisationWhenTheSettingIsOff) {
  TestDatabase db;
  const std::uint16_t port = free_tcp_port();
  ServiceOptions o;
  o.config_ini = "[tcp]\nhostport=" + std::to_string(port) + "\nws_require_auth=false\n" +
                 test_mysql_section(db.name()) + "\n[task]\nautostart=false\n";
  o.files["scripts/.keep"] = "";
  o.env["VORN_ENV"] = "dev";
  ServiceProcess svc(o);
  ASSERT_TRUE(svc.wait_for_port(port, std::chrono::seconds(30)));
  WsClient ws(port);
  ws.send_text(R"({"type":"report","deviceId":"D","serial":"open-1","reportType":"stop","content":{}})");
  EXPECT_EQ(ws.read_text(), R"({"msg":"收到客户端上报信息: stop","ret":0,"serial":"open-1"})");
  EXPECT_TRUE(wait_until(
      [&] { return db.query_strings("SELECT COUNT(*) FROM report_records WHERE serial = 'open-1'")[0][0] == "1"; }));
  svc.stop(SIGINT);
  svc.wait_exit(std::chrono::seconds(20));
}

}  // namespace
}  // namespace brisvane::test
