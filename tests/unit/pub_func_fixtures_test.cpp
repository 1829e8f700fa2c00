// The fake adb and fake runner behave as tests/fixtures/README.md says.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "pub_func/command.h"
#include "support/files.h"

namespace brisvane::pub_func {
namespace {

using brisvane::test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string BIN = std::string(BRISVANE_FIXTURES_DIR) + "/bin/";

class PubFuncFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pub_func_fixtures_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "SER1");
    setenv("FAKE_ADB_DIR", dir_.c_str(), 1);
    setenv("FAKE_RUNNER_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_ADB_DIR");
    unsetenv("FAKE_RUNNER_DIR");
    fs::remove_all(dir_);
  }
  void put(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }
  fs::path dir_;
};

TEST_F(PubFuncFixtures, FakeAdb) {
  struct Case {
    std::vector<std::string> files;  // name, content, name, content, ...
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, {"devices"}, 0, "List of devices attached\n\n", ""},
      {{"devices.txt", "List of devices attached\nSER1\tdevice\n\n", "devices.exit", "3"},
       {"devices"}, 3, "List of devices attached\nSER1\tdevice\n\n", ""},
      {{}, {"kill-server"}, 0, "", ""},
      {{}, {"start-server"}, 0, "", ""},
      {{"SER1/getprop.out", "Pixel 7\n"}, {"-s", "SER1", "shell", "getprop ro.product.model"}, 0, "Pixel 7\n", ""},
      {{"SER1/getprop.out", "Pixel 7\n"}, {"-s", "SER1", "shell", "getprop", "ro.x"}, 0, "Pixel 7\n", ""},
      {{}, {"-s", "SER1", "shell", "ip", "addr"}, 1, "", ""},
      {{"SER1/ip.err", "denied\n", "SER1/ip.exit", "2"}, {"-s", "SER1", "shell", "ip"}, 2, "", "denied\n"},
      {{"SER1/install.out", "Success\n"}, {"-s", "SER1", "install", "a.apk"}, 0, "Success\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    for (std::size_t i = 0; i + 1 < c.files.size(); i += 2) put(c.files[i], c.files[i + 1]);
    std::vector<std::string> argv{BIN + "adb"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_command_blocking(argv, 5s);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    for (std::size_t i = 0; i + 1 < c.files.size(); i += 2) fs::remove(dir_ / c.files[i]);
  }
  auto calls = read_file(dir_ / "calls.log");
  EXPECT_NE(calls.find("-s\tSER1\tshell\tgetprop ro.product.model\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-s\tSER1\tinstall\ta.apk\n"), std::string::npos) << calls;
}

TEST_F(PubFuncFixtures, SlowFakeAdbIsCutByTheTimeLimit) {
  put("SER1/getprop.out", "x\n");
  put("SER1/getprop.sleep", "20");
  auto r = run_command_blocking({BIN + "adb", "-s", "SER1", "shell", "getprop"}, 300ms);
  EXPECT_TRUE(r.timed_out);
}

TEST_F(PubFuncFixtures, FakeRunner) {
  put("control", "STDOUT_TEXT=$'running\\n'\nSTDERR_TEXT='oops'\nLINES=2\nEXIT=4\n");
  setenv("LINES", "99", 1);  // a terminal's value must not leak in
  auto r = run_command_blocking({BIN + "fake_runner", "run", "a b.air"}, 5s);
  unsetenv("LINES");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "running\nstdout line 1\nstdout line 2\n");
  EXPECT_EQ(r.err, "oopsstderr line 1\nstderr line 2\n");
  EXPECT_EQ(read_file(dir_ / "calls.log"), "run\ta b.air\n");
  auto pids = read_file(dir_ / "pids");
  EXPECT_EQ(pids.find('\n'), pids.size() - 1);  // one pid

  put("control", "SLEEP=20\n");
  auto start = std::chrono::steady_clock::now();
  auto slow = run_command_blocking({BIN + "fake_runner"}, 300ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace brisvane::pub_func
