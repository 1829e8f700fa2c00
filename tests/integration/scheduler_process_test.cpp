// The task scheduler of the real binary seen from outside, on the real clock: a stored block that
// covers now starts the fake runner (by request and by autostart), a command suspends the block's
// script, a scheduler stop ends the run and the device's loop, and a stop that comes while the
// loop's start is still waiting for a slow adb starts nothing afterwards.
//
// Blocks are daily "%H:%M" windows that cannot wrap midnight, so the service runs in a fixed-offset
// time zone chosen to put its local time near noon: the windows then cover now with hours to spare
// at any real time of day.
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "scheduler-process-token";
constexpr const char* kDevice = "SER1";
constexpr const char* kScript = "demo.air";
constexpr const char* kBlockId = "blk-1";

std::vector<std::string> file_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True when `pred` holds at every check during `span` (the "nothing new happens" watch).
template <class Pred>
bool holds_for(Pred pred, std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!pred()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string format_utc(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

class SchedulerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>();
    db_->exec("INSERT INTO users (userNo, userName, password, token, role) VALUES ('op', 'op', 'x', '" +
              pub_func::token_digest(kToken) + "', '0')");
    // Local time of the service = UTC + offset_hours_, which lands at 12:xx.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    offset_hours_ = 12 - utc.tm_hour;
    // POSIX TZ: the offset is written as what is added to local time to get UTC.
    time_zone_ = offset_hours_ >= 0 ? "BVT-" + std::to_string(offset_hours_) : "BVT+" + std::to_string(-offset_hours_);
  }

  // The stored block: a window of several hours around the service's local noon.
  json block(const std::string& end_time = "16:00") const {
    return {{"schedule_id", kBlockId}, {"script_name", kScript}, {"start_time", "10:00"},
            {"end_time", end_time},     {"enabled", true}};
  }

  void start_service(bool autostart) {
    port_ = free_tcp_port();
    ServiceOptions o;
    o.config_ini = "[tcp]\nhostport=" + std::to_string(port_) + "\n" + test_mysql_section(db_->name()) +
                   "\n[misc]\nstop_method=kill\n[airtest]\nairtest_path=" BRISVANE_FIXTURES_DIR
                   "/bin/fake_runner\nair_script_path=scripts/default.air\nair_log_path=runs\n[task]\nautostart=" +
                   (autostart ? "true" : "false") + "\n";
    o.scratch_files["adb/devices.txt"] = std::string("List of devices attached\n") + kDevice + "\tdevice\n\n";
    o.scratch_files["runner/control"] = "SLEEP=30\n";  // one long run per start
    o.env["VORN_ENV"] = "dev";
    o.env["TZ"] = time_zone_;
    o.env["FAKE_ADB_DIR"] = "@SCRATCH@/adb";
    o.env["FAKE_RUNNER_DIR"] = "@SCRATCH@/runner";
    o.fake_bin_first = true;
    svc_ = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(svc_->wait_for_port(port_, 30s)) << svc_->err();
  }

  // `t` as the service's local date and time, "%Y-%m-%d %H:%M:%S".
  std::string service_local_text(std::chrono::system_clock::time_point t) const {
    return format_utc(t + std::chrono::hours(offset_hours_), "%Y-%m-%d %H:%M:%S");
  }

  HttpReply post(const std::string& target, const json& body) {
    return http_request("127.0.0.1", port_, "POST", target,
                        {{"Authorization", kToken}, {"Content-Type", "application/json"}}, body.dump());
  }
  static json body_of(const HttpReply& r) { return json::parse(r.body, nullptr, false); }

  json tasks() {
    return body_of(http_request("127.0.0.1", port_, "GET", "/list_devices_tasks", {{"Authorization", kToken}}));
  }
  json query() { return body_of(post("/task_scheduler/query", {{"deviceId", kDevice}})); }

  std::vector<std::string> runner_calls() const { return file_lines(svc_->scratch_dir() / "runner" / "calls.log"); }
  pid_t first_runner_pid() const {
    auto lines = file_lines(svc_->scratch_dir() / "runner" / "pids");
    return lines.empty() ? -1 : static_cast<pid_t>(std::stol(lines.front()));
  }

  void save_block(const json& b) {
    auto saved = post("/save_device_schedules", {{"deviceId", kDevice}, {"props", json::array({b})}});
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }

  // Saves the block, starts the scheduler for the device and waits for the scheduled run.
  void start_scheduled_run() {
    ASSERT_NO_FATAL_FAILURE(save_block(block()));
    auto started = post("/task_scheduler/start", {{"deviceId", kDevice}});
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(body_of(started),
              json({{"ret", 0}, {"msg", std::string("调度任务已启动，共更新 1 个计划块。设备 ") + kDevice + " 有 1 个计划"}}));
    ASSERT_TRUE(wait_until([&] { return tasks()["count"] == 1; }, 15s)) << tasks().dump();
    // The run is registered as soon as `sh` runs; the runner itself logs a moment later.
    ASSERT_TRUE(wait_until([&] { return !runner_calls().empty() && first_runner_pid() > 0; }, 10s));
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServiceProcess> svc_;
  std::uint16_t port_ = 0;
  int offset_hours_ = 0;
  std::string time_zone_;
};

TEST_F(SchedulerProcessTest, StartRunsTheBlockCoveringNow) {
  ASSERT_NO_FATAL_FAILURE(start_service(false));
  ASSERT_NO_FATAL_FAILURE(start_scheduled_run());

  auto calls = runner_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("run\tscripts/demo.air\t--device\t", 0), 0u) << calls[0];
  EXPECT_NE(calls[0].find(kDevice), std::string::npos) << calls[0];

  auto task = tasks()["tasks"][0];
  EXPECT_EQ(task["device_id"], kDevice);
  EXPECT_EQ(task["scheduled"], true);
  EXPECT_EQ(task["script_name"], kScript);
  EXPECT_TRUE(task["pid"].is_number_integer()) << task.dump();

  auto q = query();
  EXPECT_EQ(q["ret"], 0);
  EXPECT_EQ(q["msg"], "查询成功");
  ASSERT_EQ(q["data"]["count"], 1) << q.dump();
  const auto& device = q["data"]["schedules"][0];
  EXPECT_EQ(device["device_id"], kDevice);
  EXPECT_EQ(device["is_running"], true);
  EXPECT_EQ(device["current_schedule_id"], kBlockId);
  ASSERT_EQ(device["schedules"].size(), 1u) << q.dump();
  const auto& entry = device["schedules"][0];
  EXPECT_EQ(entry["is_running"], true);
  EXPECT_EQ(entry["skip_this_schedule"], false);
  EXPECT_TRUE(entry["trigger_cmd"].is_null());
  EXPECT_EQ(entry["schedule"]["schedule_id"], kBlockId);
  EXPECT_EQ(entry["schedule"]["script_name"], kScript);
  EXPECT_EQ(entry["schedule"]["enabled"], true);
}

TEST_F(SchedulerProcessTest, CommandSuspendsTheBlockFromTheLoopsNextPass) {
  ASSERT_NO_FATAL_FAILURE(start_service(false));
  ASSERT_NO_FATAL_FAILURE(start_scheduled_run());

  const auto until = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
  const std::string stop_until = service_local_text(until);
  auto cmd = post("/task_scheduler/cmd", {{"deviceId", kDevice},
                                          {"scriptName", kScript},
                                          {"requestType", "stop_schedule"},
                                          {"stop_until", stop_until},
                                          {"comment", "maintenance"}});
  ASSERT_EQ(cmd.status, 200u) << cmd.body;
  EXPECT_EQ(body_of(cmd), json({{"ret", 0}, {"msg", "命令已下发"}}));

  auto rows = db_->query_strings("SELECT device_id, script_name, content, comments, invoker FROM device_action_logs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         kDevice, kScript,
                         R"({"alwaysDisable":false,"comment":"maintenance","requestType":"stop_schedule","stopUntil":")" +
                             stop_until + "\"}",
                         "maintenance", "1"}));

  auto entry = query()["data"]["schedules"][0]["schedules"][0];
  EXPECT_EQ(entry["skip_this_schedule"], true) << entry.dump();
  const auto& trigger = entry["trigger_cmd"];
  ASSERT_TRUE(trigger.is_object()) << entry.dump();
  EXPECT_EQ(trigger["command"], "stop_schedule");
  EXPECT_EQ(trigger["script_name"], kScript);
  EXPECT_EQ(trigger["status"], "Running");
  EXPECT_TRUE(trigger["start_time"].is_null());
  EXPECT_EQ(trigger["end_time"], format_utc(until, "%Y-%m-%dT%H:%M:%SZ"));

  // Registering a command does not wake the loop: the run goes on until the loop's next pass.
  EXPECT_EQ(tasks()["count"], 1);
  EXPECT_EQ(runner_calls().size(), 1u);

  // A changed stored block makes the next start restart the loop (stopping the run); the new loop's
  // first pass finds the command in force and starts nothing.
  ASSERT_NO_FATAL_FAILURE(save_block(block("16:30")));
  auto restarted = post("/task_scheduler/start", {{"deviceId", kDevice}});
  ASSERT_EQ(restarted.status, 200u) << restarted.body;
  EXPECT_EQ(body_of(restarted)["ret"], 0);
  EXPECT_TRUE(wait_until([&] { return tasks()["count"] == 0; }, 10s)) << tasks().dump();
  EXPECT_TRUE(svc_->wait_for_log(std::string("设备 ") + kDevice + " 的计划 " + kBlockId + " 被命令 ", 10s));
  EXPECT_TRUE(svc_->wait_for_log("请求停止执行，强制设置不运行！", 10s));
  EXPECT_TRUE(holds_for([&] { return runner_calls().size() == 1u && tasks()["count"] == 0; }, 5s))
      << "a run started while the command was in force: " << tasks().dump();
}

TEST_F(SchedulerProcessTest, StopEndsTheRunAndTheLoop) {
  ASSERT_NO_FATAL_FAILURE(start_service(false));
  ASSERT_NO_FATAL_FAILURE(start_scheduled_run());
  const pid_t runner = first_runner_pid();
  ASSERT_GT(runner, 0);

  auto stopped = post("/task_scheduler/stop", {{"deviceId", kDevice}});
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(body_of(stopped), json({{"ret", 0}, {"msg", std::string("设备 ") + kDevice + " 的任务已停止"}}));

  EXPECT_TRUE(wait_until([&] { return tasks()["count"] == 0; }, 10s)) << tasks().dump();
  EXPECT_TRUE(wait_until([&] { return process_gone(runner); }, 10s)) << "runner " << runner << " survived";
  EXPECT_TRUE(svc_->wait_for_log(std::string("设备 ") + kDevice + " 的调度器已停止", 10s));
  EXPECT_TRUE(svc_->wait_for_log(std::string("设备 ") + kDevice + " 的调度循环已结束", 10s));
  EXPECT_TRUE(svc_->wait_for_log(std::string("Removed disabled device schedule: ") + kDevice, 10s));
  EXPECT_EQ(query()["data"], json({{"count", 0}, {"schedules", json::array()}}));

  // Longer than the run task's retry cycle (3 s pause and 1 s wait): nothing starts again.
  EXPECT_TRUE(holds_for([&] { return runner_calls().size() == 1u && tasks()["count"] == 0; }, 5s))
      << "a run started after the stop: " << tasks().dump();
}

TEST_F(SchedulerProcessTest, StopDuringASlowStartLeavesNoRunBehind) {
  ASSERT_NO_FATAL_FAILURE(start_service(false));
  ASSERT_NO_FATAL_FAILURE(save_block(block()));
  const auto adb_calls = svc_->scratch_dir() / "adb" / "calls.log";
  auto devices_calls = [&] {
    std::size_t n = 0;
    for (const auto& line : file_lines(adb_calls)) n += line == "devices";
    return n;
  };
  write_file(svc_->scratch_dir() / "adb" / "devices.sleep", "2.5");
  const std::size_t before = devices_calls();

  auto started = post("/task_scheduler/start", {{"deviceId", kDevice}});
  ASSERT_EQ(started.status, 200u) << started.body;
  // The loop's first pass is inside the test start, waiting for `adb devices`.
  ASSERT_TRUE(wait_until([&] { return devices_calls() > before; }, 10s));
  auto stopped = post("/task_scheduler/stop", {{"deviceId", kDevice}});
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(body_of(stopped), json({{"ret", 0}, {"msg", std::string("设备 ") + kDevice + " 的任务已停止"}}));

  // Once adb has answered, the start sees the stop and calls itself off.
  EXPECT_TRUE(svc_->wait_for_log(std::string("调度器已停止，取消启动设备 ") + kDevice + " 的任务", 10s))
      << svc_->run_log();
  EXPECT_TRUE(holds_for([&] { return runner_calls().empty() && tasks()["count"] == 0; }, 1500ms))
      << "a run started after the stop: " << tasks().dump();
}

TEST_F(SchedulerProcessTest, AutostartRunsAStoredBlockWithoutARequest) {
  db_->exec(std::string("INSERT INTO phone_info (deviceId, deviceSn, props) VALUES ('") + kDevice + "', '" + kDevice +
            "', '" + json::array({block()}).dump() + "')");
  ASSERT_NO_FATAL_FAILURE(start_service(true));

  // No request before the run shows up at the runner.
  ASSERT_TRUE(wait_until([&] { return !runner_calls().empty(); }, 15s)) << svc_->run_log();
  EXPECT_NE(runner_calls()[0].find("scripts/demo.air"), std::string::npos);
  EXPECT_TRUE(svc_->wait_for_log("Loaded 1 device schedules, 1 schedule blocks changed", 10s));
  ASSERT_TRUE(wait_until([&] { return tasks()["count"] == 1; }, 10s)) << tasks().dump();
  auto task = tasks()["tasks"][0];
  EXPECT_EQ(task["device_id"], kDevice);
  EXPECT_EQ(task["scheduled"], true);
  EXPECT_EQ(query()["data"]["schedules"][0]["current_schedule_id"], kBlockId);
}

}  // namespace
}  // namespace brisvane::test
