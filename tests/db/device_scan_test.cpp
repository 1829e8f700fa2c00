// The device scan with the fake adb and a real database: states, names, addresses, failures,
// time limits, and what a rescan keeps.
#include "http_server_units/auth/password.h"
#include "http_server_units/device/device_scan.h"
#include "logs/logs.h"
#include "support/db_fixture.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bh = brisvane::http_server;
namespace bt = brisvane::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using brisvane::test::write_file;

class DeviceScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string path = std::string(BRISVANE_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    db_ = new bt::TestDatabase();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    adb_ = fs::temp_directory_path() / ("fake_adb_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(adb_);
    fs::create_directories(adb_);
    setenv("FAKE_ADB_DIR", adb_.c_str(), 1);
    db_->exec("DELETE FROM phone_info");
    db_->exec("DELETE FROM users");
  }
  void TearDown() override { fs::remove_all(adb_); }

  void devices(const std::string& table) { write_file(adb_ / "devices.txt", "List of devices attached\n" + table + "\n"); }
  void shell(const std::string& serial, const std::string& key, const std::string& ext, const std::string& text) {
    write_file(adb_ / serial / (key + "." + ext), text);
  }
  json scan(std::optional<std::string> password = std::string("123456"),
            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    bh::ScanOptions o;
    o.adb_timeout = timeout;
    o.device_init_password = std::move(password);
    return json::parse(bt::run_coro(bh::scan_devices_core(db_->pool(), o)).dump());
  }
  std::vector<std::vector<std::string>> phones() {
    return db_->query_strings(
        "SELECT deviceId, deviceSn, IFNULL(deviceName,'NULL'), IFNULL(ipAddress,'NULL'), IFNULL(props,'NULL'), "
        "IFNULL(displayCaption,'NULL'), IFNULL(tags,'NULL') FROM phone_info ORDER BY deviceId");
  }

  static bt::TestDatabase* db_;
  fs::path adb_;
};
bt::TestDatabase* DeviceScan::db_ = nullptr;

}  // namespace

TEST_F(DeviceScan, StatesNamesAddressesAndRescan) {
  devices("A1\tdevice\nA2\tdevice\nA3\tdevice\nU1\tunauthorized\nO1\toffline");
  shell("A1", "getprop", "out", "Pixel 7\n");
  shell("A1", "ip", "out", "192.168.1.5\n");
  shell("A2", "getprop", "out", "  Mi  \n");
  shell("A2", "ip", "exit", "1");  // the address command fails
  shell("A3", "getprop", "out", "");
  shell("A3", "ip", "out", "");  // no IPv4 address on wlan0
  db_->exec("INSERT INTO phone_info (deviceId, deviceSn, deviceName, displayCaption, tags, props) "
            "VALUES ('A1', 'SN-A1', 'old', 'Cap1', '[\"t1\"]', '[{\"schedule_id\":\"k\"}]')");
  db_->exec("INSERT INTO users (userNo, userName, password, role, token) VALUES ('U1', 'admin', 'keep', '9', 'tok')");

  auto expected = json::parse(R"({"device_infos":[
    {"displayCaption":"Cap1","id":"A1","ip":"192.168.1.5","name":"Pixel 7","status":"authorized"},
    {"displayCaption":"","id":"A2","ip":"N/A","name":"Mi","status":"authorized"},
    {"displayCaption":"","id":"A3","ip":"","name":"","status":"authorized"},
    {"displayCaption":"","id":"O1","ip":"N/A","name":"O1","status":"offline"},
    {"displayCaption":"","id":"U1","ip":"N/A","name":"U1","status":"unauthorized"}],
    "msg":"设备扫描成功！","ret":0})");
  EXPECT_EQ(scan(), expected);
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(phones(), (Rows{{"A1", "SN-A1", "Pixel 7", "192.168.1.5", "[{\"schedule_id\":\"k\"}]", "Cap1", "[\"t1\"]"},
                            {"A2", "A2", "Mi", "N/A", "NULL", "NULL", "NULL"},
                            {"A3", "A3", "", "", "NULL", "NULL", "NULL"},
                            {"O1", "O1", "O1", "N/A", "NULL", "NULL", "NULL"},
                            {"U1", "U1", "U1", "N/A", "NULL", "NULL", "NULL"}}));
  auto users = db_->query_strings("SELECT userNo, userName, password, role, IFNULL(token,'NULL') FROM users ORDER BY userNo");
  ASSERT_EQ(users.size(), 5u);
  EXPECT_EQ(users[4], (std::vector<std::string>{"U1", "U1", "keep", "9", "tok"})) << "an existing account keeps password, role, token";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(users[i][3], "1");
    EXPECT_TRUE(brisvane::http_server_units::auth::verify_password("123456", users[i][2]).ok) << users[i][0];
    EXPECT_NE(users[i][2], brisvane::http_server_units::auth::md5_hex("123456")) << "no unsalted digest is stored";
  }

  // Rescan: only name and address change; the accounts keep their passwords.
  shell("A1", "getprop", "out", "Pixel 8\n");
  auto before = users[0][2];
  ASSERT_EQ(scan(std::string("999999"))["ret"], 0);
  EXPECT_EQ(phones()[0], (std::vector<std::string>{"A1", "SN-A1", "Pixel 8", "192.168.1.5", "[{\"schedule_id\":\"k\"}]",
                                                   "Cap1", "[\"t1\"]"}));
  EXPECT_EQ(db_->query_strings("SELECT password FROM users WHERE userNo='A1'")[0][0], before);
}

TEST_F(DeviceScan, FailuresEndTheScanBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // "SERIAL/key.ext" -> text
    const char* msg;
  };
  const Case cases[] = {
      {"getprop fails", {{"B2/getprop.err", "error: device 'B2' not found"}, {"B2/getprop.exit", "1"}},
       "adb getprop命令执行失败: error: device 'B2' not found"},
      {"getprop hangs", {{"B2/getprop.out", "x"}, {"B2/getprop.sleep", "5"}}, "adb getprop命令执行失败: timeout"},
  };
  for (const auto& c : cases) {
    fs::remove_all(adb_);
    devices("B1\tdevice\nB2\tdevice");
    shell("B1", "getprop", "out", "one");
    shell("B1", "ip", "out", "10.0.0.1");
    for (const auto& [rel, text] : c.files) write_file(adb_ / rel, text);
    auto started = std::chrono::steady_clock::now();
    // The limit is well above what a loaded host needs for the fake adb, and well below its 5 s hang.
    EXPECT_EQ(scan(std::string("123456"), std::chrono::milliseconds(1500)), (json{{"msg", c.msg}, {"ret", -1}})) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
    EXPECT_TRUE(phones().empty()) << c.name;
    EXPECT_TRUE(db_->query_strings("SELECT userNo FROM users").empty()) << c.name;
  }
}

TEST_F(DeviceScan, HangingAddressReadsNotAvailable) {
  devices("H1\tdevice");
  shell("H1", "getprop", "out", "slow");
  shell("H1", "ip", "out", "10.1.1.1");
  shell("H1", "ip", "sleep", "5");
  auto reply = scan(std::string("123456"), std::chrono::milliseconds(1500));
  ASSERT_EQ(reply["ret"], 0);
  EXPECT_EQ(reply["device_infos"][0]["ip"], "N/A");
}

TEST_F(DeviceScan, NoDevicesAndNoInitialPassword) {
  EXPECT_EQ(scan(), json::parse(R"({"device_infos":[],"msg":"设备扫描成功！","ret":0})"));
  EXPECT_TRUE(phones().empty());

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  brisvane::logs::add_sink(sink);
  devices("N1\tunauthorized");
  ASSERT_EQ(scan(std::string(""))["ret"], 0);
  ASSERT_EQ(scan(std::string(""))["ret"], 0);
  brisvane::logs::remove_sink(sink);
  int warnings = 0;
  for (const auto& line : sink->last_formatted())
    if (line.find("device_init_password") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
  auto stored = db_->query_strings("SELECT password FROM users WHERE userNo='N1'")[0][0];
  EXPECT_FALSE(brisvane::http_server_units::auth::verify_password("", stored).ok);
  EXPECT_FALSE(brisvane::http_server_units::auth::verify_password("123456", stored).ok);
}
