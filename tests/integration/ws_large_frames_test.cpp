// Sessions of the real binary flooding large statistics while their table is locked: what the service
// holds for the stores it has answered is bounded in bytes, so its memory stays bounded, and once the
// table is free again every frame is answered and stored.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/service_process.h"
#include "support/wait_until.h"
#include "support/ws_client.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::test {
namespace {

using nlohmann::json;
namespace net = boost::asio;

const std::string TOKEN = "Big-Token-Secret-7pQe";

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM), 0 when missing.
long status_kb(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The bytes received and not yet read on each established client socket connected to `port`: the
// answers the service has sent so far.
std::vector<long> unread_answers(std::uint16_t port) {
  std::istringstream in(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);
  std::vector<long> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
    out.push_back(std::stol(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return out;
}

TEST(WsLargeFrames, FloodingSessionsStayWithinTheirByteBound) {
  TestDatabase db;
  db.exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('DEV', 'DEV', 'x', '" +
          pub_func::token_digest(TOKEN) + "', '0')");
  const std::uint16_t port = free_tcp_port();
  ServiceOptions o;
  o.config_ini = "[tcp]\nhostport=" + std::to_string(port) + "\n" + test_mysql_section(db.name()) +
                 "\n[task]\nautostart=false\n";
  o.files["scripts/.keep"] = "";
  o.env["VORN_ENV"] = "dev";
  ServiceProcess svc(o);
  ASSERT_TRUE(svc.wait_for_port(port, std::chrono::seconds(30)));

  // 58 KB of text, several times that once parsed.
  std::string numbers = "[1";
  for (int i = 1; i < 29000; ++i) numbers += ",1";
  numbers += "]";
  auto frame = [&](int k, int i) {
    // One daily row per frame, so every frame leaves a row of its own.
    return R"({"type":"statistic","deviceId":"BIG","scriptName":"b)" + std::to_string(k) + "-" + std::to_string(i) +
           R"(","serial":"s","statisticType":"statistic","content":)" + numbers + "}";
  };
  const std::string answer = R"({"msg":"统计信息已接收并处理","ret":0,"serial":"s"})";
  constexpr int SESSIONS = 2;
  constexpr int PER_SESSION = 100;
  // Fewer frames than a session reads before its held bytes (4 MiB) stop it.
  const long answers_seen = (4L << 20) / static_cast<long>(frame(9, 99).size()) - 3;

  auto sessions = authorised_sessions(port, SESSIONS, "DEV", TOKEN);
  const long rss_before = status_kb(svc.pid(), "VmRSS");

  // While the table is locked nothing is stored: what the service reads, it holds.
  net::io_context io;
  auto locker = run_coro(io, db.pool().acquire());
  (void)run_coro(io, locker.execute("LOCK TABLES report_statistics WRITE"));

  std::atomic<bool> go{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < SESSIONS; ++k) {
    senders.emplace_back([&, k] {
      auto& ws = *sessions[k];
      for (int i = 0; i < PER_SESSION; ++i) ws.send_text(frame(k, i));
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (int i = 0; i < PER_SESSION; ++i) {
        auto m = ws.read(std::chrono::seconds(30));
        if (m.kind == WsClient::Message::Kind::Text && m.data == answer) ++answered;
      }
    });
  }
  // Each session has had a share of its frames read (and answered), or the service holds far more.
  const long answer_bytes = static_cast<long>(answer.size()) + 2;
  EXPECT_TRUE(wait_until(
      [&] {
        auto unread = unread_answers(port);
        bool all = unread.size() == SESSIONS;
        for (long bytes : unread) all = all && bytes >= answers_seen * answer_bytes;
        return all || status_kb(svc.pid(), "VmRSS") - rss_before > (256L << 10);
      },
      std::chrono::seconds(30)));
  (void)run_coro(io, locker.execute("UNLOCK TABLES"));
  locker = db::Lease();
  go = true;
  for (auto& t : senders) t.join();

  EXPECT_EQ(answered.load(), SESSIONS * PER_SESSION);
  EXPECT_TRUE(wait_until(
      [&] {
        return db.query_strings("SELECT COUNT(*) FROM report_statistics WHERE device_id = 'BIG'")[0][0] ==
               std::to_string(SESSIONS * PER_SESSION);
      },
      std::chrono::seconds(60)));
  // Held without the bound: about 100 MB (a parsed frame takes some 0.5 MB); with it: about 30 MB.
  const long peak_growth_mb = (status_kb(svc.pid(), "VmHWM") - rss_before) / 1024;
  EXPECT_LT(peak_growth_mb, 64) << "peak RSS growth " << peak_growth_mb << " MB";
  sessions.clear();
  svc.stop(SIGTERM);
  EXPECT_EQ(svc.wait_exit(std::chrono::seconds(45)), 0);
}

}  // namespace
}  // namespace brisvane::test
