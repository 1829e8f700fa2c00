// A stop of the real binary under WebSocket load: sessions flood income statistics and the service
// is told to stop (SIGTERM, SIGINT) after part of the answers arrived. Every statistic answered ret 0
// is stored, each session is closed with 1001 after its answers, and the process exits with 0.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/service_process.h"
#include "support/wait_until.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace brisvane::test {
namespace {

using nlohmann::json;
using Kind = WsClient::Message::Kind;

const std::string TOKEN = "Stop-Token-Secret-3vLw";

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct StopCase {
  int signal;
  const char* name;
};

class WsStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(WsStop, EveryAnsweredStatisticIsStoredAndTheExitIsClean) {
  const StopCase& c = GetParam();
  TestDatabase db;
  db.exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('DEV', 'DEV', 'x', '" +
          pub_func::token_digest(TOKEN) + "', '0')");
  const std::uint16_t port = free_tcp_port();
  const std::string broker =
      std::string(env_or("BRISVANE_TEST_MQTT_HOST", "127.0.0.1")) + ":" + env_or("BRISVANE_TEST_MQTT_PORT", "1883");
  ServiceOptions o;
  o.config_ini = "[tcp]\nhostport=" + std::to_string(port) + "\n" + test_mysql_section(db.name()) +
                 "\n[depends]\nmqtt_server_addr=" + broker + "\n[task]\nautostart=false\n";
  o.files["scripts/.keep"] = "";
  o.scratch_files["tmp/"] = "";
  o.env["VORN_ENV"] = "dev";
  o.env["TMPDIR"] = "@SCRATCH@/tmp";
  o.fake_bin_first = true;
  ServiceProcess svc(o);
  ASSERT_TRUE(svc.wait_for_port(port, std::chrono::seconds(30)));

  // Small frames: all of them fit the socket buffers, so no write waits for the service.
  constexpr int SESSIONS = 8;
  constexpr int PER_SESSION = 300;
  auto sessions = authorised_sessions(port, SESSIONS, "DEV", TOKEN);
  for (int k = 0; k < SESSIONS; ++k) {
    for (int i = 0; i < PER_SESSION; ++i) {
      sessions[k]->send_text(json{{"type", "statistic"}, {"deviceId", "STOP-" + std::to_string(k)},
                                  {"scriptName", "s.air"}, {"serial", std::to_string(k) + "-" + std::to_string(i)},
                                  {"statisticType", "income"}, {"content", {{"coin", i}, {"cash", 1}}}}
                                 .dump());
    }
  }

  int answered = 0;
  auto count = [&](const WsClient::Message& m) {
    if (m.kind == Kind::Text && json::parse(m.data, nullptr, false).value("ret", -1) == 0) ++answered;
  };
  // The stop comes while most answered statistics are still to be stored.
  for (int i = 0; i < 100; ++i) count(sessions[0]->read());
  svc.stop(c.signal);

  for (auto& ws : sessions) {
    WsClient::Message last;
    for (;;) {
      last = ws->read(std::chrono::seconds(40));
      if (last.kind != Kind::Text) break;
      count(last);
    }
    EXPECT_EQ(last.kind, Kind::Close) << last.data;
    EXPECT_EQ(last.close_code, 1001);
  }
  EXPECT_EQ(svc.wait_exit(std::chrono::seconds(45)), 0);
  EXPECT_GE(answered, 100);
  EXPECT_EQ(db.query_strings("SELECT COUNT(*) FROM report_income_history WHERE device_id LIKE 'STOP-%'")[0][0],
            std::to_string(answered));
  EXPECT_NE(svc.run_log().find("收到进程信号，已请求MQTT断开并准备退出"), std::string::npos);
  if (c.signal == SIGINT) {
    EXPECT_NE(svc.out().find("临时工作区已清理"), std::string::npos) << svc.out();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, WsStop,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisvane::test
