// Ctrl-C on the real binary while two runs are going: every runner tree is gone, the temporary work
// directory is removed, the adb server is killed and the process exits with status 0.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brisvane::test {
namespace {

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  long pid;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

TEST(ExecCtrlCTest, CtrlCDuringTwoRunsLeavesNoProcessAndNoTempDir) {
  TestDatabase db;
  const std::string token = "ctrl-c-test-token";
  db.exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('op', 'op', 'x', '" +
          pub_func::token_digest(token) + "', '0')");

  const std::uint16_t port = free_tcp_port();
  ServiceOptions o;
  o.config_ini = "[tcp]\nhostport=" + std::to_string(port) + "\n" + test_mysql_section(db.name()) +
                 "\n[misc]\nstop_method=kill\n[airtest]\nairtest_path=" BRISVANE_FIXTURES_DIR
                 "/bin/fake_runner\nair_script_path=\nair_log_path=runs\n[task]\nautostart=false\n";
  o.files["scripts/.keep"] = "";
  o.scratch_files["adb/devices.txt"] = "List of devices attached\nSER1\tdevice\nSER2\tdevice\n\n";
  o.scratch_files["runner/control"] = "IGNORE_TERM=1\nGRANDCHILD=1\nSLEEP=120\n";
  o.scratch_files["tmp/"] = "";
  o.env["VORN_ENV"] = "dev";
  o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
  o.env["FAKE_RUNNER_DIR"] = "@SCRATCH@/runner";
  o.env["TMPDIR"] = "@SCRATCH@/tmp";
  o.fake_bin_first = true;

  // The package the runs unpack into the temporary work directory.
  {
    std::filesystem::path pkg_dir = std::filesystem::temp_directory_path() / ("ctrlc-pkg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(pkg_dir / "demo.air");
    std::ofstream(pkg_dir / "demo.air" / "demo.py") << "print('hi')\n";
    std::string cmd = "cd '" + pkg_dir.string() + "' && zip -qr demo.zip demo.air";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "zip is needed for this test";
    std::ifstream in(pkg_dir / "demo.zip", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    o.files["scripts/demo.air"] = bytes.str();
    std::filesystem::remove_all(pkg_dir);
  }

  ServiceProcess svc(o);
  ASSERT_TRUE(svc.wait_for_port(port, std::chrono::seconds(30)));

  auto started = http_request("127.0.0.1", port, "GET", "/start_test?scriptName=demo.air", {{"Authorization", token}});
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_NE(started.body.find("SER1"), std::string::npos) << started.body;
  EXPECT_NE(started.body.find("SER2"), std::string::npos) << started.body;

  // Two runners, each with a grandchild, all ignoring TERM.
  const auto pid_file = svc.scratch_dir() / "runner" / "pids";
  ASSERT_TRUE(wait_until([&] { return read_pids(pid_file).size() >= 4; }, std::chrono::seconds(20)))
      << read_file(pid_file);
  const auto pids = read_pids(pid_file);

  // The temporary work directory the packages were unpacked into.
  std::vector<std::filesystem::path> temp_dirs;
  for (auto& entry : std::filesystem::directory_iterator(svc.scratch_dir() / "tmp")) temp_dirs.push_back(entry.path());
  ASSERT_FALSE(temp_dirs.empty());

  svc.stop(SIGINT);
  auto status = svc.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(svc.out().find("收到CTRL+C信号，开始优雅关闭..."), std::string::npos) << svc.out();

  for (pid_t pid : pids) {
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, std::chrono::seconds(10))) << "pid " << pid << " survived";
  }
  for (auto& dir : temp_dirs) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  EXPECT_NE(read_file(svc.scratch_dir() / "adb" / "calls.log").find("kill-server"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::test
