// The device shell command: its parameters, its argv, its replies, its limits, against the fake adb.
#include "mqtt_server/exec_adb_cmd.h"

#include "pub_vars/config.h"
#include "pub_vars/ini_reader.h"
#include "pub_vars/run_params.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "unit/env_guard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace brisvane::mqtt_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::write_file;

const std::string FAKE_ADB = std::string(BRISVANE_FIXTURES_DIR) + "/bin/adb";

class ExecAdbCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mqtt_exec_adb_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "SER1");
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"FAKE_ADB_DIR", dir_.string()}});
    limits_.program = FAKE_ADB;
    limits_.timeout = 10s;
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(dir_);
  }
  void put(const std::string& name, const std::string& content) { write_file(dir_ / name, content); }
  AdbShellReply run(const std::string& cmd, const std::string& device = "SER1") {
    return exec_adb_cmd_blocking({device, cmd}, limits_);
  }

  fs::path dir_;
  std::optional<test::EnvGuard> env_;
  AdbShellLimits limits_;
};

TEST(ExecAdbCmdParams, MissingOrMistypedParametersNameTheFirstOneMissing) {
  struct Case {
    std::optional<json> data;  // nullopt: the message has no data
    std::string error;         // empty: read
  };
  const Case cases[] = {
      {std::nullopt, "缺少data字段"},
      {json(nullptr), "缺少data字段"},
      {json::array({1}), "缺少params字段"},
      {json("text"), "缺少params字段"},
      {json::object(), "缺少params字段"},
      {json{{"params", json::array({"SER1", "ls"})}}, "缺少设备ID参数"},
      {json{{"params", nullptr}}, "缺少设备ID参数"},
      {json{{"params", {{"device_id", 5}, {"shell_cmd", "ls"}}}}, "缺少设备ID参数"},
      {json{{"params", {{"device_id", "SER1"}}}}, "缺少shell命令参数"},
      {json{{"params", {{"device_id", "SER1"}, {"shell_cmd", json::array({"ls"})}}}}, "缺少shell命令参数"},
      {json{{"params", {{"device_id", ""}, {"shell_cmd", ""}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data ? c.data->dump() : "no data");
    auto r = read_adb_shell_request(c.data ? &*c.data : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value().device_id, "");
      EXPECT_EQ(r.value().shell_cmd, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ExecAdbCmd, RepliesByHowAdbEnded) {
  put("SER1/echo.out", "hello\n");
  put("SER1/false.err", "boom\n");
  put("SER1/false.exit", "3");
  put("SER1/die.out", "partial");
  put("SER1/die.signal", "KILL");
  put("SER1/bytes.out", std::string("a\xff b\xc3(\xe4\xb8\xad", 9));
  struct Case {
    std::string cmd;
    std::int32_t ret;
    std::string msg;
    json data;
  };
  const Case cases[] = {
      {"echo hi", 0, "ADB命令执行成功",
       {{"device_id", "SER1"}, {"exit_code", 0}, {"shell_cmd", "echo hi"}, {"stderr", ""}, {"stdout", "hello\n"},
        {"success", true}}},
      {"false", 3, "ADB命令执行失败，退出码: 3",
       {{"device_id", "SER1"}, {"exit_code", 3}, {"shell_cmd", "false"}, {"stderr", "boom\n"}, {"stdout", ""},
        {"success", false}}},
      {"die now", -1, "ADB命令执行失败，退出码: -1",
       {{"device_id", "SER1"}, {"exit_code", -1}, {"shell_cmd", "die now"}, {"stderr", ""}, {"stdout", "partial"},
        {"success", false}}},
      // Invalid sequences become U+FFFD; a valid multi-byte character stays.
      {"bytes", 0, "ADB命令执行成功",
       {{"device_id", "SER1"}, {"exit_code", 0}, {"shell_cmd", "bytes"}, {"stderr", ""},
        {"stdout", "a\xEF\xBF\xBD b\xEF\xBF\xBD(\xe4\xb8\xad"}, {"success", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = run(c.cmd);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(r.data, c.data) << r.data.dump();
  }
}

TEST_F(ExecAdbCmd, MissingAdbIsAStartFailure) {
  limits_.program = (dir_ / "no-such-adb").string();
  test::LogCapture log;
  auto r = run("ls");
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(r.msg, "ADB命令执行失败: No such file or directory");
  EXPECT_EQ(r.data, (json{{"device_id", "SER1"}, {"error", "No such file or directory"}, {"shell_cmd", "ls"}}));
  EXPECT_TRUE(log.has(spdlog::level::err, "ADB命令执行失败: No such file or directory"));
}

TEST_F(ExecAdbCmd, ShellTextReachesAdbAsOneArgumentAndIsNotLogged) {
  // Quotes, a pipe, a redirection, an expansion and a command separator: none of them may act on the host.
  const std::string cmd = "ls -l \"/sdcard/a b\" | grep 'x' > /dev/null; echo $HOME `id` $(touch " +
                          (dir_ / "host_side_effect").string() + ")";
  const std::string device = "SER1; touch " + (dir_ / "serial_side_effect").string();
  test::LogCapture log;
  auto r = run(cmd, device);
  EXPECT_EQ(read_file(dir_ / "calls.log"), "-s\t" + device + "\tshell\t" + cmd + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "host_side_effect"));
  EXPECT_FALSE(fs::exists(dir_ / "serial_side_effect"));
  EXPECT_EQ(r.data["shell_cmd"], cmd);
  EXPECT_FALSE(log.contains("grep"));
  EXPECT_TRUE(log.contains("执行ADB命令: 设备=SER1; touch "));
  EXPECT_TRUE(log.contains("命令长度=" + std::to_string(cmd.size()) + "字节"));
}

TEST_F(ExecAdbCmd, OutputBeyondTheCaptureLimitIsCutAndMarked) {
  limits_.capture_limit = 1000;
  // "中" (3 bytes) straddles the cut at byte 1000: the kept text must not end in a replacement.
  std::string out(998, 'x');
  out += "\xe4\xb8\xad";
  out += std::string(5000, 'y');
  put("SER1/cat.out", out);
  put("SER1/cat.err", std::string(10, 'e'));
  auto r = run("cat big");
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.data["stdout"], std::string(998, 'x') + "\n[输出已截断: 仅保留前1000字节, 其后5001字节未保留]");
  EXPECT_EQ(r.data["stdout_truncated"], true);
  EXPECT_EQ(r.data["stderr"], std::string(10, 'e'));
  EXPECT_FALSE(r.data.contains("stderr_truncated"));
}

TEST_F(ExecAdbCmd, TheDefaultCaptureLimitIs64KiBPerStream) {
  put("SER1/cat.out", std::string(200 * 1024, 'o'));
  put("SER1/cat.err", std::string(ADB_SHELL_CAPTURE_LIMIT, 'e'));
  auto r = run("cat");
  const auto& out = r.data["stdout"].get_ref<const std::string&>();
  EXPECT_EQ(out.substr(0, ADB_SHELL_CAPTURE_LIMIT), std::string(ADB_SHELL_CAPTURE_LIMIT, 'o'));
  EXPECT_NE(out.find("其后" + std::to_string(200 * 1024 - ADB_SHELL_CAPTURE_LIMIT) + "字节未保留"), std::string::npos);
  EXPECT_EQ(r.data["stderr"], std::string(ADB_SHELL_CAPTURE_LIMIT, 'e'));  // exactly at the limit: not cut
  EXPECT_FALSE(r.data.contains("stderr_truncated"));
}

// A command that hits the limit is killed and answered, and it never held the awaiting executor:
// a command sent after it is answered while it still runs.
TEST_F(ExecAdbCmd, ACommandOverTheLimitIsKilledWithoutHoldingTheExecutor) {
  put("SER1/sleep.out", "started\n");
  put("SER1/sleep.sleep", "30");
  put("SER1/echo.out", "quick\n");
  limits_.timeout = 1500ms;
  net::io_context io;
  std::optional<AdbShellReply> slow, quick;
  std::optional<bool> slow_pending_when_quick_done;
  auto start = std::chrono::steady_clock::now();
  net::co_spawn(io, exec_adb_cmd({"SER1", "sleep 30"}, limits_), [&](std::exception_ptr, AdbShellReply r) {
    slow = std::move(r);
  });
  AdbShellLimits quick_limits = limits_;
  net::co_spawn(io, exec_adb_cmd({"SER1", "echo"}, quick_limits), [&](std::exception_ptr, AdbShellReply r) {
    quick = std::move(r);
    slow_pending_when_quick_done = !slow.has_value();
  });
  io.run();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow && quick);
  EXPECT_EQ(slow_pending_when_quick_done, true);
  EXPECT_EQ(quick->ret, 0);
  EXPECT_EQ(quick->data["stdout"], "quick\n");
  EXPECT_EQ(slow->ret, -1);
  EXPECT_EQ(slow->msg, "ADB命令执行超时: 超过1.5秒未结束，已终止");
  EXPECT_EQ(slow->data["timed_out"], true);
  EXPECT_EQ(slow->data["exit_code"], -1);
  EXPECT_EQ(slow->data["success"], false);
  EXPECT_EQ(slow->data["stdout"], "started\n");
  EXPECT_LT(took, 10s);
}

TEST(ExecAdbCmdSetting, TimeLimitIsASettingThatNeverBecomesUnbounded) {
  struct Case {
    std::string ini;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {"[misc]\n", 120},
      {"[depends]\nmqtt_adb_cmd_timeout=5\n", 5},
      {"[depends]\nmqtt_adb_cmd_timeout=+300\n", 300},
      {"[depends]\nmqtt_adb_cmd_timeout=0\n", 120},
      {"[depends]\nmqtt_adb_cmd_timeout=abc\n", 120},
      {"[depends]\nmqtt_adb_cmd_timeout=-1\n", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    auto ini = pub_vars::IniFile::parse(c.ini);
    ASSERT_TRUE(ini) << ini.error();
    SRunParam p;
    ASSERT_TRUE(pub_vars::apply_config(ini.value(), p));
    EXPECT_EQ(p.mqtt_adb_cmd_timeout, c.secs);
  }
  auto saved = RUN_PARAMS().snapshot();
  RUN_PARAMS().write([](SRunParam& p) { p.mqtt_adb_cmd_timeout = 7; });
  auto limits = adb_shell_limits();
  RUN_PARAMS().write([&](SRunParam& p) { p = saved; });
  EXPECT_EQ(limits.timeout, 7s);
  EXPECT_EQ(limits.capture_limit, 64u * 1024u);
  EXPECT_EQ(limits.program, "adb");
}

}  // namespace
}  // namespace brisvane::mqtt_server
