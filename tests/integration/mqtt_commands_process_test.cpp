// MQTT commands through the real binary and a test broker: one command of each area answered on the up
// topic, a token of an MQTT login used over HTTP and revoked by an MQTT logout, a stop notice that reaches
// no WebSocket session, and a device shell command that outlives its time limit while the command after it
// is still answered, in order.
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_test_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace brisvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MqttCommandsProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TestDatabase(TestDatabase::Schema::Empty); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    id_ = random_id();
    http_port_ = free_port();
    ServiceOptions o;
    o.env["BRISVANE_INSTALL_FILE"] = "/nonexistent/install.ini";
    o.env["TMPDIR"] = "@SCRATCH@/tmp";
    o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
    o.fake_bin_first = true;
    o.scratch_files = {{"tmp/", ""}, {"adb/", ""}};
    o.files = {{"pkgs/demo.air/manifest.json", R"({"scripts":{"version":"2.0"}})"}};
    o.config_ini = "[misc]\nmy_id=" + id_ + "\n[tcp]\nhostip=127.0.0.1\nhostport=" + std::to_string(http_port_) +
                   "\n[depends]\nmqtt_server_addr=" + broker_.address() + "\nmqtt_adb_cmd_timeout=1\n" +
                   "[airtest]\nair_script_path=pkgs/demo.air\n[task]\nautostart=false\n" +
                   test_mysql_section(db_->name());
    svc_ = std::make_unique<ServiceProcess>(o);
    client_ = std::make_unique<MqttTestClient>(broker_.port());
    client_->subscribe(up());
  }

  std::string up() const { return "qorn/" + id_ + "/up"; }
  std::string down() const { return "qorn/" + id_ + "/down"; }

  // Publishes one command and waits for the reply that carries its cookie.
  json command(const std::string& cmd, const json& extra, const json& data = nullptr) {
    const std::string cookie = "c" + std::to_string(next_cookie_++);
    json message = {{"cmd", cmd}, {"extra", extra}, {"data", data}, {"cookie", cookie}};
    client_->publish(down(), message.dump());
    json reply;
    bool got = wait_until(
        [&] {
          for (const auto& m : client_->messages()) {
            auto j = json::parse(m.payload, nullptr, false);
            if (j.is_object() && j.value("cookie", json()) == cookie) {
              reply = j;
              return true;
            }
          }
          return false;
        },
        15s);
    EXPECT_TRUE(got) << cmd << "\n" << svc_->run_log();
    return reply;
  }

  // The link is up once a probe is answered (the broker may take the subscription a moment later).
  void wait_for_link() {
    ASSERT_TRUE(svc_->wait_for_log("MQTT连接确认收到", 30s)) << svc_->run_log();
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string cookie = "probe-" + random_id();
          client_->publish(down(), R"({"cmd":"package_scripts","extra":{},"cookie":")" + cookie + "\"}");
          return wait_until(
              [&] {
                for (const auto& m : client_->messages())
                  if (m.payload.find(cookie) != std::string::npos) return true;
                return false;
              },
              500ms);
        },
        15s, 1ms));
  }

  static inline TestDatabase* db_ = nullptr;
  TestBroker broker_;
  std::string id_;
  std::uint16_t http_port_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<MqttTestClient> client_;
  int next_cookie_ = 1;
};

TEST_F(MqttCommandsProcess, OneCommandOfEachAreaIsAnsweredOnTheUpTopic) {
  write_file(svc_->scratch_dir() / "adb/devices.txt", "List of devices attached\nSER1\tdevice\n\n");
  write_file(svc_->scratch_dir() / "adb/SER1/getprop.out", "Pixel 7\n");
  wait_for_link();

  auto scan = command("scan_devices", json::object());
  EXPECT_EQ(scan["msg"], "设备扫描成功");
  EXPECT_EQ(scan["data"]["device_infos"][0]["id"], "SER1");

  auto saved = command("save_device_schedules", json::object(),
                       {{"deviceId", "SER1"}, {"props", json::array({{{"schedule_id", "a"}, {"start_time", "08:00"},
                                                                      {"end_time", "09:00"}}})}});
  EXPECT_EQ(saved["ret"], 0) << saved.dump();
  auto listed = command("get_device_schedules", {{"deviceId", "SER1"}});
  EXPECT_EQ(listed["data"]["devices"][0]["props"][0]["schedule_id"], "a");

  auto scripts = command("list_air_scripts", json::object());
  EXPECT_EQ(scripts["msg"], "获取Air脚本列表成功") << scripts.dump();
  EXPECT_EQ(scripts["data"]["scripts"][0]["version"], "2.0");

  auto reports = command("get_report_records", {{"pageSize", 5}});
  EXPECT_EQ(reports["msg"], "获取报告记录成功") << reports.dump();
  EXPECT_EQ(reports["data"]["data"]["pageSize"], 5);

  auto query = command("task_scheduler_query", json::object(), json::object());
  EXPECT_EQ(query["msg"], "任务调度查询成功");

  // Refused, not widened: every device's blocks stay.
  auto refused = command("delete_device_schedules", json::object(), {{"deviceId", "SER1"}, {"scheduleId", 7}});
  EXPECT_EQ(refused["msg"], "参数类型错误: scheduleId");
  EXPECT_EQ(command("get_device_schedules", {{"deviceId", "SER1"}})["data"]["devices"][0]["props"].size(), 1u);
}

TEST_F(MqttCommandsProcess, MqttLoginTokenWorksOverHttpUntilMqttLogout) {
  wait_for_link();
  auto made = command("user_update", json::object(), {{"userNo", "web"}, {"userName", "Web"}, {"password", "pw-1"}});
  ASSERT_EQ(made["ret"], 0) << made.dump();
  auto login = command("login", json::object(), {{"accountNo", "web"}, {"password", "pw-1"}});
  ASSERT_EQ(login["ret"], 0) << login.dump();
  const std::string token = login["data"]["token"];
  EXPECT_EQ(svc_->run_log().find("pw-1"), std::string::npos) << "a password reached the log";

  auto tasks = http_request("127.0.0.1", http_port_, "GET", "/list_devices_tasks", {{"Authorization", token}});
  EXPECT_EQ(tasks.body, R"({"count":0,"msg":"成功","ret":0,"tasks":[]})");
  auto logout = command("logout", json::object(), {{"accountNo", "web"}});
  EXPECT_EQ(logout["msg"], "登出成功");
  auto after = http_request("127.0.0.1", http_port_, "GET", "/list_devices_tasks", {{"Authorization", token}});
  EXPECT_NE(after.body.find("无效的用户token"), std::string::npos) << after.body;
}

TEST_F(MqttCommandsProcess, AStopNoticeThatReachesNoSessionIsAnsweredAsFailedAndLogged) {
  wait_for_link();
  // No WebSocket client is connected and no account has this device's userNo.
  auto reply = command("test_inform_shutdown", {{"device_id", "SER-NOBODY"}, {"pid", 4242}});
  EXPECT_EQ(reply["ret"], -1) << reply.dump();
  EXPECT_EQ(reply["msg"], "停止命令发送失败");
  EXPECT_TRUE(reply["data"].is_null());
  EXPECT_TRUE(svc_->wait_for_log("WARN: 没有找到对应的WebSocket客户端可以转发当前记录！", 5s)) << svc_->run_log();
}

TEST_F(MqttCommandsProcess, AShellCommandOverItsLimitIsKilledAndTheNextCommandIsStillAnswered) {
  write_file(svc_->scratch_dir() / "adb/SER1/sleep.out", "zz\n");
  write_file(svc_->scratch_dir() / "adb/SER1/sleep.sleep", "30");
  wait_for_link();
  client_->publish(down(), R"({"cmd":"exec_adb_cmd","extra":{},"data":{"params":{"device_id":"SER1","shell_cmd":"sleep 30"}},"cookie":"slow"})");
  client_->publish(down(), R"({"cmd":"package_scripts","extra":{},"cookie":"next"})");
  auto start = std::chrono::steady_clock::now();
  // Index and value of the reply with this cookie.
  auto find = [&](const std::string& cookie) -> std::pair<long, json> {
    auto messages = client_->messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto j = json::parse(messages[i].payload, nullptr, false);
      if (j.is_object() && j.value("cookie", json()) == cookie) return {static_cast<long>(i), j};
    }
    return {-1, json()};
  };
  ASSERT_TRUE(wait_until([&] { return find("slow").first >= 0 && find("next").first >= 0; }, 15s))
      << svc_->run_log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto [slow_at, slow] = find("slow");
  auto [next_at, next] = find("next");
  EXPECT_LT(slow_at, next_at) << "replies out of order";
  EXPECT_EQ(slow["ret"], -1);
  EXPECT_EQ(slow["msg"], "ADB命令执行超时: 超过1秒未结束，已终止");
  EXPECT_EQ(slow["data"]["timed_out"], true);
  EXPECT_EQ(slow["data"]["stdout"], "zz\n");
  EXPECT_EQ(next["msg"], "打包脚本功能暂未实现");
  // The command text itself is not in the log.
  EXPECT_EQ(svc_->run_log().find("sleep 30"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::test
