// The MQTT link of the real binary against real mosquitto brokers started by the test: commands and
// replies, notices, the last will, reconnection, TLS and credentials.
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_test_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <random>
#include <regex>
#include <set>
#include <tuple>

namespace brisvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class MqttLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TestDatabase(TestDatabase::Schema::Empty); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  struct Link {
    std::string id;
    std::uint16_t http_port = 0;
    std::unique_ptr<ServiceProcess> svc;
    std::string up() const { return "qorn/" + id + "/up"; }
    std::string down() const { return "qorn/" + id + "/down"; }
  };

  // The service with `depends` lines under [depends] (mqtt_server_addr included by the caller).
  static Link start_link(const std::string& depends, std::vector<std::string> args = {}, std::string id = {}) {
    Link link;
    link.id = id.empty() ? random_id() : id;
    link.http_port = free_tcp_port();
    ServiceOptions o;
    o.args = std::move(args);
    o.env["BRISVANE_INSTALL_FILE"] = "/nonexistent/install.ini";
    o.env["TMPDIR"] = "@SCRATCH@/tmp";
    o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
    // adb only through a wrapper the test can make unstartable (chmod -x); no other adb on the path.
    o.env["PATH"] = "@SCRATCH@/bin";
    o.scratch_files = {{"tmp/", ""},
                       {"adb/", ""},
                       {"bin/adb", std::string("#!/bin/sh\nPATH=/usr/bin:/bin exec ") + BRISVANE_FIXTURES_DIR + "/bin/adb \"$@\"\n"}};
    o.config_ini = "[misc]\nmy_id=" + link.id + "\n[tcp]\nhostip=127.0.0.1\nhostport=" +
                   std::to_string(link.http_port) + "\n[depends]\n" + depends + "\n[task]\nautostart=false\n" +
                   test_mysql_section(db_->name());
    link.svc = std::make_unique<ServiceProcess>(o);
    fs::permissions(link.svc->scratch_dir() / "bin/adb", fs::perms::owner_all);
    return link;
  }

  // Publishes a probe until its reply comes back: the link is connected and subscribed.
  static bool probe(MqttTestClient& client, const Link& link, seconds deadline = seconds(15)) {
    const std::string cookie = "probe-" + random_id();
    return wait_until(
        [&] {
          client.publish(link.down(), R"({"cmd":"package_scripts","extra":{},"cookie":")" + cookie + "\"}");
          return wait_until(
              [&] {
                for (const auto& m : client.messages())
                  if (m.payload.find(cookie) != std::string::npos) return true;
                return false;
              },
              milliseconds(500));
        },
        deadline, milliseconds(1));
  }

  // Messages with this cmd (notices), in arrival order.
  static std::vector<json> notices(const MqttTestClient& client, const std::string& cmd) {
    std::vector<json> out;
    for (const auto& m : client.messages()) {
      auto j = json::parse(m.payload, nullptr, false);
      if (j.is_object() && j.value("cmd", "") == cmd) out.push_back(j);
    }
    return out;
  }

  // Replies (messages with ret), in arrival order.
  static std::vector<std::string> replies(const MqttTestClient& client) {
    std::vector<std::string> out;
    for (const auto& m : client.messages())
      if (m.payload.rfind("{\"ret\":", 0) == 0) out.push_back(m.payload);
    return out;
  }

  static TestDatabase* db_;
};

TestDatabase* MqttLink::db_ = nullptr;

TEST_F(MqttLink, CommandsRepliesDeviceNoticesAndSigterm) {
  TestBroker broker;
  auto link = start_link("mqtt_server_addr=" + broker.address());
  write_file(link.svc->scratch_dir() / "adb/devices.txt", "List of devices attached\nSER1\tdevice\n\n");
  MqttTestClient client(broker.port());
  client.subscribe(link.up());
  ASSERT_TRUE(link.svc->wait_for_log("MQTT连接确认收到")) << link.svc->run_log();
  ASSERT_TRUE(probe(client, link));
  EXPECT_TRUE(link.svc->wait_for_log("MQTT订阅主题: " + link.down()));

  // Back to back: every reply in order; an oversize command is dropped without losing the link.
  const std::string deep = R"({"cmd":"a","extra":{},"data":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string big = R"({"cmd":"package_scripts","extra":{},"data":")" + std::string(12 * 1024, 'x') + "\"}";
  struct Case {
    std::string payload;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"package_scripts","extra":{},"cookie":{"b":1,"a":2}})",
       R"({"ret":0,"msg":"打包脚本功能暂未实现","data":null,"cookie":{"a":2,"b":1}})"},
      {R"(["get_device_tasks",{},null,"c"])",
       R"({"ret":0,"msg":"获取设备任务成功","data":{"count":0,"msg":"成功","ret":0,"tasks":[]},"cookie":"c"})"},
      {R"({"cmd":"Get_device_tasks","extra":{},"cookie":3})", R"({"ret":-1,"msg":"未知命令: Get_device_tasks","data":null,"cookie":3})"},
      {big, std::nullopt},
      {"not json", R"({"ret":-2,"msg":"消息格式错误: expected ident at line 1 column 2","data":null})"},
      {deep, R"({"ret":-2,"msg":"消息格式错误: recursion limit exceeded at line 1 column 157","data":null})"},
      {R"({"cmd":"a","cmd":"b","extra":{}})", R"({"ret":-2,"msg":"消息格式错误: duplicate field `cmd` at line 1 column 16","data":null})"},
  };
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases)
      if (c.reply) expected.push_back(*c.reply);
  for (int i = 0; i < 20; ++i)
    expected.push_back(R"({"ret":0,"msg":"打包脚本功能暂未实现","data":null,"cookie":)" + std::to_string(i) + "}");
  auto before = replies(client).size();
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) client.publish(link.down(), c.payload);
  for (int i = 0; i < 20; ++i)
    client.publish(link.down(), R"({"cmd":"package_scripts","extra":{},"cookie":)" + std::to_string(i) + "}");
  bool all = wait_until([&] { return replies(client).size() >= before + expected.size(); }, seconds(15));
  auto got = replies(client);
  ASSERT_TRUE(all) << got.size() - before << " of " << expected.size() << " replies";
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), expected);
  EXPECT_TRUE(link.svc->wait_for_log("MQTT消息过大，已忽略"));
  EXPECT_EQ(link.svc->run_log().find("x\", "), std::string::npos);

  // Device notices: the first pass announces SER1; a new table gives one appearance and one departure.
  ASSERT_TRUE(wait_until([&] { return !notices(client, "device_change").empty(); }, seconds(10)));
  auto first = client.messages();
  std::string raw;
  for (const auto& m : first)
    if (m.payload.find("device_change") != std::string::npos) raw = m.payload;
  EXPECT_TRUE(std::regex_match(
      raw, std::regex(R"(\{"cmd":"device_change","device_id":"SER1","event_type":"connected","status":"authorized","timestamp":\d{13}\})")))
      << raw;
  write_file(link.svc->scratch_dir() / "adb/devices.txt", "List of devices attached\nSER2\tunauthorized\n\n");
  ASSERT_TRUE(wait_until([&] { return notices(client, "device_change").size() >= 3; }, seconds(10)));
  auto changes = notices(client, "device_change");
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (std::size_t i = 1; i < changes.size(); ++i)
    seen.insert({changes[i]["device_id"].get<std::string>(), changes[i]["event_type"].get<std::string>(),
                 changes[i]["status"].get<std::string>()});
  EXPECT_EQ(seen, (std::set<std::tuple<std::string, std::string, std::string>>{
                      {"SER1", "disconnected", "authorized"}, {"SER2", "connected", "unauthorized"}}));
  EXPECT_TRUE(link.svc->wait_for_log("设备断开: SER1 [authorized]"));

  // adb unstartable: passes are skipped, SER2 is not announced as gone.
  fs::permissions(link.svc->scratch_dir() / "bin/adb", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(wait_until([&] { return count_of(link.svc->run_log(), "执行adb devices命令失败") >= 2; }, seconds(15)));
  EXPECT_EQ(notices(client, "device_change").size(), 3u);
  EXPECT_EQ(link.svc->run_log().find("设备断开: SER2"), std::string::npos);

  // SIGTERM: DISCONNECT (no will) and the link ends; the HTTP server ends on SIGTERM too, so the
  // process ends normally.
  link.svc->stop(SIGTERM);
  // The loop's end is logged after the disconnect: both are waited for before the log is read.
  ASSERT_TRUE(link.svc->wait_for_log("MQTT客户端断开连接"));
  ASSERT_TRUE(link.svc->wait_for_log("检测到关闭请求，退出MQTT事件循环"));
  auto log = link.svc->run_log();
  auto disconnect = log.find("WARN: MQTT客户端断开连接");
  auto loop_end = log.find("INFO: 检测到关闭请求，退出MQTT事件循环");
  ASSERT_NE(loop_end, std::string::npos) << log;
  EXPECT_LT(disconnect, loop_end);
  EXPECT_NE(log.find("收到进程信号，已请求MQTT断开并准备退出"), std::string::npos);
  EXPECT_EQ(link.svc->wait_exit(), 0);
  EXPECT_FALSE(wait_until([&] { return !notices(client, "offline").empty(); }, milliseconds(800)));
}

TEST_F(MqttLink, BrokerDownAtStartThenRestartedWhileCommandsGoOn) {
  const auto port = free_tcp_port();
  auto link = start_link("mqtt_server_addr=127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(link.svc->wait_for_log("MQTT事件循环错误: ")) << link.svc->run_log();
  ASSERT_TRUE(wait_until([&] { return count_of(link.svc->run_log(), "MQTT事件循环错误: ") >= 2; }, seconds(5)));
  EXPECT_EQ(link.svc->run_log().find("MQTT连接确认收到"), std::string::npos);

  BrokerOptions bo;
  bo.port = port;
  TestBroker broker(bo);
  {
    MqttTestClient client(broker.port());
    client.subscribe(link.up());
    ASSERT_TRUE(probe(client, link, seconds(5)));
  }
  broker.stop();
  auto errors = count_of(link.svc->run_log(), "MQTT事件循环错误: ");
  ASSERT_TRUE(wait_until([&] { return count_of(link.svc->run_log(), "MQTT事件循环错误: ") > errors; }, seconds(10)));
  broker.start();
  // Clean session: commands arrive again only because the down topic is subscribed on every CONNACK.
  MqttTestClient client(broker.port());
  client.subscribe(link.up());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(probe(client, link, seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
}

TEST_F(MqttLink, UpgradeNoticeOnceAndTheWillOnSigkill) {
  TestBroker broker;
  MqttTestClient client(broker.port());
  const std::string id = random_id();
  client.subscribe("qorn/" + id + "/up");
  auto link = start_link("mqtt_server_addr=" + broker.address(), {"--upgraded"}, id);
  ASSERT_TRUE(wait_until([&] { return !notices(client, "upgrade_completed").empty(); }, seconds(20)))
      << link.svc->run_log();
  std::string raw;
  for (const auto& m : client.messages())
    if (m.payload.find("upgrade_completed") != std::string::npos) raw = m.payload;
  EXPECT_TRUE(std::regex_match(raw, std::regex(R"(\{"cmd":"upgrade_completed","host_id":")" + id +
                                               R"(","timestamp":\d{10},"version":"0\.2\.1"\})")))
      << raw;

  // A reconnection sends no second notice.
  broker.stop();
  ASSERT_TRUE(link.svc->wait_for_log("MQTT事件循环错误: "));
  broker.start();
  MqttTestClient again(broker.port());
  again.subscribe(link.up());
  ASSERT_TRUE(probe(again, link));
  EXPECT_EQ(count_of(link.svc->run_log(), "MQTT连接确认收到"), 2u);
  EXPECT_EQ(count_of(link.svc->run_log(), "升级完成通知已通过MQTT发送"), 1u);
  EXPECT_TRUE(notices(again, "upgrade_completed").empty());

  link.svc->stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !notices(again, "offline").empty(); }, seconds(10)));
  for (const auto& m : again.messages())
    if (m.payload.find("offline") != std::string::npos) {
      EXPECT_EQ(m.payload, R"({"accountNo":")" + id + R"(","cmd":"offline"})");
    }
}

TEST_F(MqttLink, TlsAlwaysVerifiesChainAndHostAndCredentialsAreChecked) {
  auto dir = fs::temp_directory_path() / ("brisvane_pki_" + random_id());
  auto pki = make_test_pki(dir);
  BrokerOptions tls_options;
  tls_options.tls = pki;
  TestBroker tls_broker(tls_options);
  BrokerOptions pw_options;
  pw_options.user = std::make_pair("cloud", "s3cret-pw");
  TestBroker pw_broker(pw_options);

  struct Case {
    std::string name, depends;
    bool connects;
    std::string log;  // a further line the start must log
  };
  const std::string tls_port = std::to_string(tls_broker.port());
  const Case cases[] = {
      {"good CA", "mqtt_server_addr=localhost:" + tls_port + "\nmqtt_use_ssl=true\nmqtt_ssl_ca_file=" + pki.ca_cert.string(),
       true, "加载CA证书: " + pki.ca_cert.string()},
      {"other CA", "mqtt_server_addr=localhost:" + tls_port + "\nmqtt_use_ssl=true\nmqtt_ssl_ca_file=" + pki.other_ca_cert.string(),
       false, "配置MQTT SSL连接"},
      {"wrong host", "mqtt_server_addr=127.0.0.1:" + tls_port + "\nmqtt_use_ssl=true\nmqtt_ssl_ca_file=" + pki.ca_cert.string(),
       false, "MQTT服务器初始化完成"},
      {"insecure is ignored", "mqtt_server_addr=localhost:" + tls_port +
       "\nmqtt_use_ssl=true\nmqtt_ssl_insecure=true\nmqtt_ssl_ca_file=" + pki.other_ca_cert.string(),
       false, "mqtt_ssl_insecure 已忽略"},
      {"credentials accepted", "mqtt_server_addr=" + pw_broker.address() +
       "\nmqtt_authorized_user=cloud\nmqtt_authorized_passwd=s3cret-pw", true, "MQTT未启用SSL，用户名和密码将以明文传输"},
      {"credentials refused", "mqtt_server_addr=" + pw_broker.address() +
       "\nmqtt_authorized_user=cloud\nmqtt_authorized_passwd=wrong", false, "MQTT事件循环错误: 连接被拒绝"},
      {"no credentials", "mqtt_server_addr=" + pw_broker.address(), false, "MQTT事件循环错误: 连接被拒绝"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = start_link(c.depends);
    if (c.connects) {
      EXPECT_TRUE(link.svc->wait_for_log("MQTT连接确认收到")) << link.svc->run_log();
    } else {
      EXPECT_TRUE(link.svc->wait_for_log("MQTT事件循环错误: ", seconds(15)))
          << link.svc->run_log();
      EXPECT_EQ(link.svc->run_log().find("MQTT连接确认收到"), std::string::npos);
    }
    EXPECT_TRUE(link.svc->wait_for_log(c.log, seconds(1))) << link.svc->run_log();
    EXPECT_EQ(link.svc->run_log().find("s3cret-pw"), std::string::npos);
    link.svc->stop(SIGINT);
    link.svc->wait_exit();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(MqttLink, HostIdWithWildcardsIsRefusedAndHttpStays) {
  TestBroker broker;
  auto link = start_link("mqtt_server_addr=" + broker.address(), {}, "host+1");
  ASSERT_TRUE(link.svc->wait_for_log("MQTT服务器启动失败: 主机ID不能包含")) << link.svc->run_log();
  EXPECT_TRUE(link.svc->wait_for_port(link.http_port));
  EXPECT_EQ(link.svc->run_log().find("MQTT订阅主题"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::test
