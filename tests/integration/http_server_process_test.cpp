// The HTTP server of the real binary when its port is taken: the bind error is logged, the HTTP task
// ends with its own line, and the process keeps running until it is told to stop.
#include "support/db_fixture.h"
#include "support/service_process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace brisvane::test {
namespace {

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A socket listening on 127.0.0.1 at a port of its own choice.
class Occupier {
 public:
  Occupier() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot occupy a port");
    port_ = ntohs(addr.sin_port);
  }
  ~Occupier() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HttpServerProcess, TakenPortIsLoggedAndTheProcessStaysUntilSigterm) {
  TestDatabase db(TestDatabase::Schema::Empty);
  Occupier taken;
  ServiceOptions o;
  o.fake_bin_first = true;
  o.env["BRISVANE_INSTALL_FILE"] = "/nonexistent/install.ini";
  o.env["TMPDIR"] = "@SCRATCH@/tmp";
  o.scratch_files = {{"tmp/", ""}};
  std::string broker = std::string(env_or("BRISVANE_TEST_MQTT_HOST", "127.0.0.1")) + ":" +
                       env_or("BRISVANE_TEST_MQTT_PORT", "1883");
  o.config_ini = "[misc]\nmy_id=1234567890123456789\n[tcp]\nhostip=127.0.0.1\nhostport=" +
                 std::to_string(taken.port()) + "\n[depends]\nmqtt_server_addr=" + broker +
                 "\n[task]\nautostart=false\n" + test_mysql_section(db.name());
  ServiceProcess p(o);

  const std::string bind_text =
      "绑定地址127.0.0.1:" + std::to_string(taken.port()) + "失败: Address already in use (os error 98)";
  ASSERT_TRUE(p.wait_for_log("HTTP服务器启动失败: ", std::chrono::seconds(40)));
  auto log = p.run_log();
  auto bind_line = log.find(" - ERROR: " + bind_text + "\n");
  auto task_line = log.find(" - ERROR: HTTP服务器启动失败: " + bind_text + "\n");
  ASSERT_NE(bind_line, std::string::npos) << log;
  ASSERT_NE(task_line, std::string::npos) << log;
  EXPECT_LT(bind_line, task_line);
  EXPECT_EQ(log.find("HTTP 服务器监听地址: "), std::string::npos);

  // A failed HTTP server does not end the process: it runs on for as long as the MQTT link does, and
  // SIGTERM ends the link (DISCONNECT), after which both tasks have ended.
  EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(1500)).has_value());
  p.stop(SIGTERM);
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace brisvane::test
