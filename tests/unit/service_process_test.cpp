#include "support/service_process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace brisvane::test {
namespace {

// The helper itself, on /bin/sh: working directory, files, environment, capture, exit status.
TEST(ServiceProcessTest, RunsInItsOwnDirectoryAndReportsTheExit) {
  ServiceOptions o;
  o.binary = "/bin/sh";
  o.config_ini = "[misc]\n";
  o.files[".env"] = "X=1\n";
  o.env["BV_SP"] = "hello";
  o.env["HOME"] = std::nullopt;
  o.args = {"-c", "ls -a; echo \"$BV_SP ${HOME:-nohome}\"; echo oops >&2; mkdir logs; echo ready > logs/run.log; exit 3"};
  ServiceProcess p(o);
  EXPECT_TRUE(p.wait_for_log("ready"));
  EXPECT_EQ(p.wait_exit(), 3);
  EXPECT_NE(p.out().find("config.ini"), std::string::npos);
  EXPECT_NE(p.out().find(".env"), std::string::npos);
  EXPECT_NE(p.out().find("hello nohome"), std::string::npos);
  EXPECT_EQ(p.err(), "oops\n");
}

TEST(ServiceProcessTest, StopSignalsOnlyItsProcess) {
  ServiceOptions o;
  o.binary = "/bin/sh";
  o.config_ini = std::nullopt;
  o.args = {"-c", "echo up; exec sleep 30"};
  ServiceProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("up"));
  EXPECT_TRUE(p.is_running());
  EXPECT_FALSE(p.wait_for_log("never", std::chrono::milliseconds(50)));
  p.stop(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(p.work_dir() / "config.ini"));
}

}  // namespace
}  // namespace brisvane::test
