// The MQTT command arms through the dispatch frame, against the real cores and MariaDB: one success and
// the main failure per arm with the reply bytes compared, the refusal of mistyped keys of destructive
// commands, wrong kinds for every arm, and login / logout as seen by the HTTP authentication.
#include "http_server/routes.h"
#include "http_server_units/auth/password.h"
#include "http_server_units/auth_middleware/auth_middleware.h"
#include "mqtt_server/commands/arms.h"
#include "mqtt_server/commands/commands.h"
#include "pub_func/pub_func.h"
#include "support/db_fixture.h"
#include "support/files.h"
#include "support/wait_until.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/task_scheduler.h"
#include "task_scheduler/test_run.h"
#include "task_scheduler/test_task.h"
#include "web/session_cookie.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

namespace brisvane {
namespace {

namespace fs = std::filesystem;
namespace bm = mqtt_server;
namespace net = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::wait_until;
using test::write_file;

using Rows = std::vector<std::vector<std::string>>;

// The real loop backend (the test start and stop cores over the task registry) with a clock of the
// test's choosing: a loop's window decision does not depend on the hour the test runs at. The loops
// that task_scheduler_start starts read the system clock.
class FixedClockBackend final : public task_scheduler::LoopBackend {
 public:
  FixedClockBackend(task_manager::SharedTaskManager tasks, std::chrono::system_clock::time_point now)
      : real_(task_scheduler::make_task_manager_backend(std::move(tasks))), now_(now) {}

  net::awaitable<void> start_test(std::string device_id, std::string script_name, std::string schedule_id,
                                  task_scheduler::StartGate gate) override {
    co_await real_->start_test(std::move(device_id), std::move(script_name), std::move(schedule_id), std::move(gate));
  }
  net::awaitable<void> stop_test(std::string device_id) override { co_await real_->stop_test(std::move(device_id)); }
  task_scheduler::RunState run_state(const std::string& device_id) override { return real_->run_state(device_id); }
  void account_pass(const std::string& device_id) override { real_->account_pass(device_id); }
  std::chrono::system_clock::time_point now() override { return now_; }

 private:
  std::shared_ptr<task_scheduler::LoopBackend> real_;
  std::chrono::system_clock::time_point now_;
};

// 2025-03-01 at the given local time of day.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class MqttCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new test::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    for (const char* table : {"phone_info", "users", "scripts_props", "device_action_logs", "login_attempts", "records"})
      db_->exec(std::string("DELETE FROM ") + table);
    root_ = fs::temp_directory_path() / ("mqtt_commands_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"adb", "runner", "runlogs", "pkgs/demo.air"}) fs::create_directories(root_ / d);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(BRISVANE_FIXTURES_DIR) + "/bin:" + old_path_).c_str(), 1);
    ::setenv("FAKE_ADB_DIR", (root_ / "adb").c_str(), 1);
    ::setenv("FAKE_RUNNER_DIR", (root_ / "runner").c_str(), 1);
    saved_params_ = RUN_PARAMS().snapshot();
    RUN_PARAMS().write([&](SRunParam& p) {
      p.airtest_path = std::string(BRISVANE_FIXTURES_DIR) + "/bin/fake_runner";
      p.air_script_path = (root_ / "pkgs/demo.air").string();
      p.air_script_path_was_empty = false;
      p.air_log_path = (root_ / "runlogs").string();
      p.air_device_template = "Android:///{device_id}";
      p.stop_method = "kill";
      p.device_init_password = "init-pw";
    });
    task_scheduler::RunTaskTiming t;
    t.pause = 300ms;
    t.tick = 50ms;
    t.restart_delay = 100ms;
    t.reader_grace = 2000ms;
    t.report_bound = 10000ms;
    task_scheduler::set_run_task_timing(t);
    tasks_ = task_manager::MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Loops first: a stopped loop starts no run, so the stop below finds every run there is.
    for (const auto& [id, c] : tasks_->task_scheduler->controls->snapshot()) c->stop_loop();
    if (tasks_->running_task_count() > 0)
      net::co_spawn(io_, task_scheduler::handle_stop_test_core("", tasks_), net::use_future).get();
    task_scheduler::handle_close_spawned_processes_blocking();
    // run() returns once the loops, the run tasks and the blocking calls they wait for (adb on the
    // blocking pool) have ended: none of them may complete into this fixture's io_context after it.
    guard_.reset();
    if (!wait_until([&] { return io_.stopped(); }, 20s)) {
      ADD_FAILURE() << "work left on the io_context after the test";
      io_.stop();
    }
    thread_.join();
    RUN_PARAMS().write([&](SRunParam& p) { p = saved_params_; });
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_ADB_DIR");
    ::unsetenv("FAKE_RUNNER_DIR");
    fs::remove_all(root_);
  }

  std::optional<std::string> send(const std::string& payload) {
    bm::CommandContext ctx{db_->pool(), tasks_, nullptr};
    return net::co_spawn(io_, bm::dispatch_payload(payload, ctx), net::use_future).get();
  }
  json send_json(const std::string& payload) {
    auto reply = send(payload);
    EXPECT_TRUE(reply.has_value()) << payload;
    return reply ? json::parse(*reply) : json();
  }
  // Loads the device's stored blocks and starts its loop over the real backend, the loop reading `now`.
  void start_loop_at(const std::string& device_id, std::chrono::system_clock::time_point now) {
    auto scheduler = tasks_->task_scheduler;
    auto loaded = net::co_spawn(io_, scheduler->load_schedules(db_->pool(), device_id), net::use_future).get();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    auto backend = std::make_shared<FixedClockBackend>(tasks_, now);
    auto started = net::co_spawn(io_, scheduler->start_with(backend, device_id), net::use_future).get();
    ASSERT_TRUE(started.ok()) << started.error();
  }
  void devices(const std::vector<std::string>& ids) {
    std::string text = "List of devices attached\n";
    for (const auto& id : ids) text += id + "\tdevice\n";
    write_file(root_ / "adb/devices.txt", text + "\n");
  }
  Rows rows(const std::string& sql) { return db_->query_strings(sql); }
  // Everything the commands may write, for "nothing changed" checks.
  Rows snapshot() {
    Rows all;
    for (const char* sql :
         {"SELECT deviceId, IFNULL(props,'-'), IFNULL(tags,'-'), IFNULL(displayCaption,'-') FROM phone_info ORDER BY deviceId",
          "SELECT userNo, userName, password, IFNULL(token,'-'), role FROM users ORDER BY userNo",
          "SELECT scriptId, deviceId, IFNULL(settings,'-') FROM scripts_props ORDER BY id",
          "SELECT device_id, script_name FROM device_action_logs ORDER BY id"}) {
      for (auto& r : rows(sql)) all.push_back(std::move(r));
      all.push_back({"--"});
    }
    return all;
  }

  static inline test::TestDatabase* db_ = nullptr;
  fs::path root_;
  std::string old_path_;
  SRunParam saved_params_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io_);
  // After the io_context: the loops' stop signals hold timers on it and go before it.
  task_manager::SharedTaskManager tasks_;
  std::thread thread_;
};

struct Exchange {
  std::string payload;
  std::optional<std::string> reply;  // nullopt: no reply at all
};

void expect_exchanges(MqttCommands& t, std::function<std::optional<std::string>(const std::string&)> send,
                      const std::vector<Exchange>& exchanges) {
  (void)t;
  for (const auto& e : exchanges) EXPECT_EQ(send(e.payload), e.reply) << e.payload;
}

#define EXCHANGES(...) expect_exchanges(*this, [this](const std::string& p) { return send(p); }, __VA_ARGS__)

TEST_F(MqttCommands, ScanAndTestRuns) {
  write_file(root_ / "adb/SER1/getprop.out", "Pixel 7\n");
  write_file(root_ / "adb/SER1/ip.out", "10.1.2.3\n");
  write_file(root_ / "runner/control", "SLEEP=30\n");
  devices({});
  EXCHANGES({
      {R"({"cmd":"start_test","extra":{},"cookie":1})",
       R"({"ret":-1,"msg":"未找到任何设备","data":{"data":{"failure":[],"success":[]},"msg":"未找到任何设备","ret":-1},"cookie":1})"},
      {R"({"cmd":"stop_test","extra":{"deviceId":7}})", R"({"ret":-1,"msg":"缺少deviceId参数","data":null})"},
      {R"({"cmd":"stop_test","extra":{"deviceId":"SER1"}})",
       R"({"ret":-1,"msg":"设备 SER1 不存在或未连接","data":{"data":{"failure":["SER1"],"success":[]},"msg":"设备 SER1 不存在或未连接","ret":-1}})"},
  });
  devices({"SER1"});
  EXCHANGES({
      {R"({"cmd":"scan_devices","extra":{}})",
       R"({"ret":0,"msg":"设备扫描成功","data":{"device_infos":[{"displayCaption":"","id":"SER1","ip":"10.1.2.3","name":"Pixel 7","status":"authorized"}],"msg":"设备扫描成功！","ret":0}})"},
      // A number is no device id: every attached device is started.
      {R"({"cmd":"start_test","extra":{"deviceId":5}})",
       R"({"ret":0,"msg":"测试启动成功","data":{"data":{"failure":[],"success":["SER1"]},"msg":"测试任务1个已启动","ret":0}})"},
  });
  EXPECT_EQ(rows("SELECT deviceId, deviceName FROM phone_info"), (Rows{{"SER1", "Pixel 7"}}));
  auto tasks = send_json(R"({"cmd":"list_devices_tasks","extra":{}})");
  EXPECT_EQ(tasks["data"]["count"], 1);
  EXPECT_EQ(tasks["data"]["tasks"][0]["device_id"], "SER1");
  EXCHANGES({
      // The core reads an empty id as every run; over MQTT it stops nothing.
      {R"({"cmd":"stop_test","extra":{"deviceId":""}})",
       R"({"ret":-1,"msg":"设备  不存在或未连接","data":{"data":{"failure":[""],"success":[]},"msg":"设备  不存在或未连接","ret":-1}})"},
  });
  EXPECT_EQ(tasks_->running_task_count(), 1u);
  EXCHANGES({
      {R"({"cmd":"stop_test","extra":{"deviceId":"SER1"}})",
       R"({"ret":0,"msg":"测试停止成功","data":{"data":{"failure":[],"success":["SER1"]},"msg":"设备 SER1 的测试任务已停止","ret":0}})"},
  });
  EXPECT_EQ(tasks_->running_task_count(), 0u);
}

TEST_F(MqttCommands, StopNoticeNeedsADeviceAndANonNegativeIntegerPid) {
  const std::string missing = R"({"ret":-1,"msg":"缺少device_id或pid参数","data":null})";
  EXCHANGES({
      {R"({"cmd":"test_inform_shutdown","extra":{"pid":1}})", missing},
      {R"({"cmd":"test_inform_shutdown","extra":{"device_id":"SER1"}})", missing},
      {R"({"cmd":"test_inform_shutdown","extra":{"device_id":"SER1","pid":"1"}})", missing},
      {R"({"cmd":"test_inform_shutdown","extra":{"device_id":"SER1","pid":-1}})", missing},
      {R"({"cmd":"test_inform_shutdown","extra":{"device_id":"SER1","pid":1.5}})", missing},
      {R"({"cmd":"test_inform_shutdown","extra":{"device_id":"SER1","pid":4294967297},"cookie":"k"})",
       R"({"ret":-1,"msg":"停止命令发送失败","data":null,"cookie":"k"})"},
  });
}

TEST_F(MqttCommands, ScheduleArms) {
  db_->exec(R"(INSERT INTO phone_info (deviceId, deviceSn, props) VALUES
      ('SER1', 'SER1', '[{"end_time":"09:00","schedule_id":"a","start_time":"08:00"}]'),
      ('SER2', 'SER2', 'not json'))");
  const std::string listed =
      R"({"ret":0,"msg":"获取设备调度信息成功","data":{"count":1,"devices":[{"deviceId":"SER1","props":[{"end_time":"09:00","schedule_id":"a","start_time":"08:00"}]}],"msg":"查询成功","ret":0}})";
  const std::string two_blocks =
      R"([{"end_time":"09:00","schedule_id":"a","start_time":"08:00"},{"end_time":"11:00","schedule_id":"b","start_time":"10:00"}])";
  EXCHANGES({
      {R"({"cmd":"get_device_schedules","extra":{}})", listed},
      {R"({"cmd":"get_device_schedules","extra":{"deviceId":1}})", listed},
      {R"({"cmd":"get_device_schedules","extra":{"deviceId":"SER1","scheduleId":"zz"}})",
       R"({"ret":0,"msg":"获取设备调度信息成功","data":{"count":1,"devices":[{"deviceId":"SER1","props":[]}],"msg":"查询成功","ret":0}})"},
      {R"({"cmd":"save_device_schedules","extra":{},"data":{"deviceId":"SER1","props":[{"schedule_id":"x"},{"schedule_id":"x"}]}})",
       R"({"ret":-1,"msg":"存在重复的任务ID","data":{"msg":"存在重复的任务ID","ret":-1}})"},
      {R"({"cmd":"save_device_schedules","extra":{},"data":{"deviceId":"SER1","props":"[]"}})",
       R"({"ret":-1,"msg":"无效的JSON格式","data":{"msg":"无效的JSON格式","ret":-1}})"},
      {R"({"cmd":"save_device_schedules","extra":{},"data":{"deviceId":"SER1"}})", std::nullopt},
      {R"({"cmd":"save_device_schedules","extra":{},"data":{"props":[]}})", std::nullopt},
      {R"({"cmd":"save_device_schedules","extra":{},"data":[{"deviceId":"SER1","props":[]}]})", std::nullopt},
      {R"({"cmd":"save_device_schedules","extra":{"deviceId":"SER1","props":[]}})", std::nullopt},
      {R"({"cmd":"save_device_schedules","extra":{},"data":{"deviceId":"SER1","props":)" + two_blocks + "}}",
       R"({"ret":0,"msg":"保存设备调度成功","data":{"msg":"设备属性保存成功","ret":0}})"},
      {R"({"cmd":"save_device_schedules","extra":{},"data":{"deviceId":"SER1","props":)" + two_blocks + "}}",
       R"({"ret":0,"msg":"保存设备调度成功","data":{"msg":"设备属性未发生变化，无需更新","ret":0}})"},
      {R"({"cmd":"delete_device_schedules","extra":{},"data":{"deviceId":"SER1","scheduleId":"b"},"cookie":{"z":1,"a":2}})",
       R"({"ret":0,"msg":"删除设备调度成功","data":{"msg":"设备属性删除成功","ret":0},"cookie":{"a":2,"z":1}})"},
      {R"({"cmd":"delete_device_schedules","extra":{},"data":{"scheduleId":"a"}})", std::nullopt},
      {R"({"cmd":"delete_device_schedules","extra":{},"data":{"deviceId":"NOROW"}})",
       R"({"ret":0,"msg":"删除设备调度成功","data":{"msg":"设备属性删除成功","ret":0}})"},
  });
  EXPECT_EQ(rows("SELECT props FROM phone_info WHERE deviceId = 'SER1'"),
            (Rows{{R"([{"end_time":"09:00","schedule_id":"a","start_time":"08:00"}])"}}));
}

// Read as absent, a mistyped key of these commands would act on every device or every block.
TEST_F(MqttCommands, DestructiveCommandsRefuseAMistypedKeyAndChangeNothing) {
  devices({});  // the loop, inside its window, finds no device to start a run on
  write_file(root_ / "adb/devices.sleep", "0.5\n");  // a slow adb: its start is under way while commands arrive
  db_->exec(R"(INSERT INTO phone_info (deviceId, deviceSn, props) VALUES ('SER1', 'SER1',
      '[{"enabled":true,"end_time":"09:00","schedule_id":"a","script_name":"a.air","start_time":"08:00"}]'))");
  // A running scheduler loop for SER1, which a widened stop would end.
  start_loop_at("SER1", local_time(8, 30, 1));
  ASSERT_TRUE(wait_until([&] { return read_file(root_ / "adb/calls.log") == "devices\n"; }));
  // The scheduler's blocks as (device, block id, enabled): a widened stop disables or drops them.
  auto blocks = [&] {
    std::vector<std::string> out;
    auto q = send_json(R"({"cmd":"task_scheduler_query","extra":{},"data":{}})");
    for (const auto& device : q["data"]["data"]["schedules"])
      for (const auto& s : device["schedules"])
        out.push_back(device["device_id"].get<std::string>() + "/" + s["schedule"]["schedule_id"].dump() + "/" +
                      s["schedule"].value("enabled", json()).dump());
    return out;
  };
  auto blocks_before = blocks();
  ASSERT_EQ(blocks_before.size(), 1u) << send(R"({"cmd":"task_scheduler_query","extra":{},"data":{}})").value_or("");

  const std::vector<std::string> wrong_kinds = {"5", "null", "[]", "{}", "true", "1.5"};
  struct Target {
    std::string cmd, key, other;  // `other`: the remaining data keys, JSON members
  };
  const Target targets[] = {
      {"delete_device_schedules", "scheduleId", R"("deviceId":"SER1")"},
      {"task_scheduler_stop", "deviceId", R"("scheduleId":"a")"},
      {"task_scheduler_stop", "scheduleId", R"("deviceId":"SER1")"},
      {"task_scheduler_stop", "deviceId", ""},
      {"task_scheduler_stop", "scheduleId", ""},
  };
  auto before = snapshot();
  for (const auto& t : targets) {
    for (const auto& v : wrong_kinds) {
      std::string data = "{" + t.other + (t.other.empty() ? "" : ",") + "\"" + t.key + "\":" + v + "}";
      std::string payload = R"({"cmd":")" + t.cmd + R"(","extra":{},"data":)" + data + R"(,"cookie":3})";
      EXPECT_EQ(send(payload), R"({"ret":-1,"msg":"参数类型错误: )" + t.key + R"(","data":null,"cookie":3})")
          << payload;
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(blocks(), blocks_before);
  // An absent key keeps its meaning of "all".
  EXCHANGES({
      {R"({"cmd":"task_scheduler_stop","extra":{},"data":{"deviceId":"SER1"}})",
       R"({"ret":0,"msg":"任务调度停止成功","data":{"msg":"设备 SER1 的任务已停止","ret":0}})"},
      {R"({"cmd":"task_scheduler_stop","extra":{},"data":{}})",
       R"({"ret":-1,"msg":"停止所有调度任务失败: 没有找到需要停止的设备计划","data":{"msg":"停止所有调度任务失败: 没有找到需要停止的设备计划","ret":-1}})"},
      {R"({"cmd":"delete_device_schedules","extra":{},"data":{"deviceId":"SER1"}})",
       R"({"ret":0,"msg":"删除设备调度成功","data":{"msg":"设备属性删除成功","ret":0}})"},
  });
  EXPECT_EQ(rows("SELECT props FROM phone_info WHERE deviceId = 'SER1'"), (Rows{{"[]"}}));
}

TEST_F(MqttCommands, SchedulerArms) {
  // An empty window: the loop that task_scheduler_start starts reads the system clock, and no hour
  // falls inside an empty window.
  db_->exec(R"(INSERT INTO phone_info (deviceId, deviceSn, props) VALUES ('SER3', 'SER3',
      '[{"enabled":true,"end_time":"08:00","schedule_id":"c","script_name":"a.air","start_time":"08:00"}]'))");
  EXCHANGES({
      {R"({"cmd":"task_scheduler_start","extra":{},"data":{"deviceId":"SER3"}})",
       R"({"ret":0,"msg":"任务调度启动成功","data":{"msg":"调度任务已启动，共更新 1 个计划块。设备 SER3 有 1 个计划","ret":0}})"},
      {R"({"cmd":"task_scheduler_start","extra":{},"data":{"deviceId":"SER3"}})",
       R"({"ret":0,"msg":"任务调度启动成功","data":{"msg":"调度任务未发生变化，均已启动","ret":0}})"},
  });
  EXPECT_EQ(tasks_->task_scheduler->loop_running("SER3"), true);
  EXCHANGES({
      {R"({"cmd":"task_scheduler_stop","extra":{},"data":{"deviceId":"SER3"}})",
       R"({"ret":0,"msg":"任务调度停止成功","data":{"msg":"设备 SER3 的任务已停止","ret":0}})"},
  });
  EXPECT_EQ(tasks_->task_scheduler->loop_running("SER3"), false);
  EXCHANGES({
      {R"({"cmd":"task_scheduler_start","extra":{}})", std::nullopt},
      {R"({"cmd":"task_scheduler_stop","extra":{},"data":null})", std::nullopt},
      {R"({"cmd":"task_scheduler_query","extra":{"deviceId":"SER1"}})", std::nullopt},
      {R"({"cmd":"task_scheduler_query","extra":{},"data":{"deviceId":"NONE"}})",
       R"({"ret":0,"msg":"任务调度查询成功","data":{"data":{"count":0,"schedules":[]},"msg":"查询成功","ret":0}})"},
      {R"({"cmd":"task_scheduler_stop","extra":{},"data":{"deviceId":"NONE"}})",
       R"({"ret":-1,"msg":"停止调度任务失败: 没有找到需要停止的设备计划","data":{"msg":"停止调度任务失败: 没有找到需要停止的设备计划","ret":-1}})"},
      {R"({"cmd":"task_scheduler_cmd","extra":{},"data":{"deviceId":"SER1","requestType":"stop_schedule"}})",
       std::nullopt},
      {R"({"cmd":"task_scheduler_cmd","extra":{},"data":{"deviceId":"SER1","scriptName":"a.air","requestType":"stop_schedule","alwaysDisable":"yes","comment":"c"}})",
       R"({"ret":0,"msg":"任务调度命令成功","data":{"msg":"命令已下发","ret":0}})"},
      {R"({"cmd":"task_scheduler_auto_scheduling","extra":{},"data":{"deviceIds":["SER1"],"startTime":"08:00","endTime":"10:00","slotMinutes":30.0,"jobs":[]}})",
       std::nullopt},
      {R"({"cmd":"task_scheduler_auto_scheduling","extra":{},"data":{"deviceIds":["SER1"],"startTime":"08:00","endTime":"10:00","slotMinutes":30,"jobs":[{"scriptName":"a.air","maxOccupied":60}]}})",
       R"({"ret":-1,"msg":"deviceIds 或 jobs 不能为空","data":{"data":null,"msg":"deviceIds 或 jobs 不能为空","ret":-1}})"},
  });
  EXPECT_EQ(rows("SELECT device_id, script_name, content, comments, invoker FROM device_action_logs"),
            (Rows{{"SER1", "a.air", R"({"alwaysDisable":false,"comment":"c","requestType":"stop_schedule","stopUntil":null})",
                   "c", "1"}}));
  auto commands = tasks_->task_scheduler->commands->get("SER1");
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ(commands->front().status, task_scheduler::CommandStatus::Cancelled);

  auto made = send_json(
      R"({"cmd":"task_scheduler_auto_scheduling","extra":{},"data":{"deviceIds":["SER1",7],"startTime":"08:00","endTime":"10:00","slotMinutes":30,"intervalMinutes":0,"slotRandom":[0,"x"],"jobs":[{"scriptName":"a.air","maxOccupied":"1h"},5]}})");
  EXPECT_EQ(made["ret"], 0) << made.dump();
  EXPECT_EQ(made["msg"], "自动调度成功");
  EXPECT_EQ(made["data"]["msg"], "自动调度已生成并保存");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM phone_info WHERE deviceId = 'SER1' AND props LIKE '%a.air%'"), (Rows{{"1"}}));
}

TEST_F(MqttCommands, TagAndCaptionArms) {
  db_->exec(R"(INSERT INTO phone_info (deviceId, deviceSn, tags, displayCaption) VALUES
      ('SER1', 'SER1', '["a"]', 'Desk'), ('SER2', 'SER2', '[1,2]', NULL))");
  EXCHANGES({
      {R"({"cmd":"get_device_tags","extra":{"deviceId":3}})",
       R"({"ret":0,"msg":"获取设备标签成功","data":{"count":1,"devices":[{"deviceId":"SER1","tags":["a"]}],"msg":"查询成功","ret":0}})"},
      {R"({"cmd":"save_device_tags","extra":{},"data":{"deviceId":"SER1","tags":["b"]}})", std::nullopt},
      {R"({"cmd":"save_device_tags","extra":{},"data":{"deviceId":"SER1","tags":"{}"}})",
       R"({"ret":-1,"msg":"tags必须是JSON数组格式","data":{"msg":"tags必须是JSON数组格式","ret":-1}})"},
      {R"({"cmd":"save_device_tags","extra":{},"data":{"deviceId":"SER1","tags":"[\"b\",\"c\"]"}})",
       R"({"ret":0,"msg":"保存设备标签成功","data":{"msg":"设备标签保存成功","ret":0}})"},
      {R"({"cmd":"delete_device_tags","extra":{},"data":{"deviceId":"SER2"}})",
       R"({"ret":0,"msg":"删除设备标签成功","data":{"msg":"设备标签删除成功","ret":0}})"},
      {R"({"cmd":"delete_device_tags","extra":{},"data":{"deviceId":["SER1"]}})", std::nullopt},
      {R"({"cmd":"get_device_display_caption","extra":{"active":"24H"}})",
       R"({"ret":-1,"msg":"active参数格式错误，支持xxd或xxh格式","data":null})"},
      {R"({"cmd":"save_device_display_caption","extra":{},"data":{"deviceId":"SER2"}})", std::nullopt},
      {R"({"cmd":"save_device_display_caption","extra":{},"data":{"deviceId":"SER2","displayCaption":"Lab"}})",
       R"({"ret":0,"msg":"保存设备显示标题成功","data":{"msg":"设备标题保存成功","ret":0}})"},
      {R"({"cmd":"get_device_display_caption","extra":{"active":"2d","deviceId":"SER2"}})",
       R"({"ret":0,"msg":"获取设备显示标题成功","data":{"count":1,"devices":[{"deviceId":"SER2","displayCaption":"Lab"}],"msg":"查询成功","ret":0}})"},
  });
  EXPECT_EQ(rows("SELECT deviceId, tags FROM phone_info ORDER BY deviceId"),
            (Rows{{"SER1", R"(["b","c"])"}, {"SER2", "[]"}}));
}

TEST_F(MqttCommands, ScriptPropertyArms) {
  const std::string id = pub_func::generate_script_id("a.air");
  EXCHANGES({
      {R"({"cmd":"save_script_props","extra":{},"data":{"scriptName":"a.air","scriptPath":"/p"}})", std::nullopt},
      {R"({"cmd":"save_script_props","extra":{},"data":{"scriptName":"a.air","settings":{}}})", std::nullopt},
      {R"({"cmd":"save_script_props","extra":{},"data":{"scriptName":"a.air","scriptPath":"/p","settings":{"k":1},"deviceId":"SER1","scriptType":4294967297,"enabled":1,"isTemplate":true}})",
       R"({"ret":0,"msg":"保存脚本属性成功","data":{"msg":"脚本属性保存成功","ret":0}})"},
      {R"({"cmd":"save_script_props","extra":{},"data":{"scriptName":"a.air","scriptPath":"/q","settings":null}})",
       R"({"ret":0,"msg":"保存脚本属性成功","data":{"msg":"脚本属性保存成功","ret":0}})"},
      {R"({"cmd":"save_script_props","extra":{},"data":{"scriptName":"a.air","scriptPath":"/q","settings":null}})",
       R"({"ret":0,"msg":"保存脚本属性成功","data":{"msg":"脚本属性更新成功","ret":0}})"},
      {R"({"cmd":"get_script_props","extra":{"scriptName":"a.air","deviceId":"SER1"}})",
       R"({"ret":0,"msg":"获取脚本属性成功","data":{"data":{"count":1,"scripts":[{"deviceId":"SER1","enabled":false,"isTemplate":true,"scriptDesc":null,"scriptIcon":null,"scriptId":")" +
           id + R"(","scriptName":"a.air","scriptPath":"/p","scriptType":1,"settings":{"k":1}}]},"msg":"查询成功","ret":0}})"},
      {R"({"cmd":"delete_script_props","extra":{},"data":{"scriptName":"none.air"}})",
       R"({"ret":-1,"msg":"未找到指定的脚本属性","data":{"msg":"未找到指定的脚本属性","ret":-1}})"},
      {R"({"cmd":"delete_script_props","extra":{},"data":{"deviceId":"SER1"}})", std::nullopt},
  });
  // Read as absent, a mistyped deviceId would delete the script's rows of every device.
  auto before = snapshot();
  for (const char* v : {"5", "null", "[\"SER1\"]", "{}", "false"}) {
    std::string payload = std::string(R"({"cmd":"delete_script_props","extra":{},"data":{"scriptName":"a.air","deviceId":)") + v + "}}";
    EXPECT_EQ(send(payload), R"({"ret":-1,"msg":"参数类型错误: deviceId","data":null})") << payload;
  }
  EXPECT_EQ(snapshot(), before);
  EXCHANGES({
      {R"({"cmd":"delete_script_props","extra":{},"data":{"scriptName":"a.air","deviceId":""}})",
       R"({"ret":0,"msg":"删除脚本属性成功","data":{"msg":"脚本属性删除成功","ret":0}})"},
  });
  EXPECT_EQ(rows("SELECT deviceId FROM scripts_props"), (Rows{{"SER1"}}));
  EXCHANGES({
      {R"({"cmd":"delete_script_props","extra":{},"data":{"scriptName":"a.air"}})",
       R"({"ret":0,"msg":"删除脚本属性成功","data":{"msg":"脚本属性删除成功","ret":0}})"},
  });
  EXPECT_TRUE(rows("SELECT deviceId FROM scripts_props").empty());
}

TEST_F(MqttCommands, ReportArms) {
  for (const char* t : {"report_records", "report_statistics", "report_income", "report_income_history",
                        "report_cash_history"})
    db_->exec(std::string("DELETE FROM ") + t);
  db_->exec("INSERT INTO phone_info (deviceId, deviceSn) VALUES ('SER1', 'SER1')");
  db_->exec(R"(INSERT INTO report_records (device_id, script_name, serial, report_type, content, createTime, modifyTime)
      VALUES ('SER1', 'a.air', 's1', 'run', '{"n":1}', '2024-05-01 00:00:00', '2024-05-01 00:00:00'),
             ('SER1', 'a.air', 's2', 'run', '{"n":2}', '2024-05-02 00:00:00', '2024-05-02 00:00:00'))");
  auto page = send_json(R"({"cmd":"get_report_records","extra":{"pageSize":1,"startTime":"2024-05-01 08:00:00"}})");
  EXPECT_EQ(page["ret"], 0);
  EXPECT_EQ(page["msg"], "获取报告记录成功");
  EXPECT_EQ(page["data"]["data"]["total"], 2);
  EXPECT_EQ(page["data"]["data"]["totalPages"], 2);
  ASSERT_EQ(page["data"]["data"]["records"].size(), 1u);
  EXPECT_EQ(page["data"]["data"]["records"][0]["serial"], "s2");
  // A page never grows past the limit, whatever pageSize asks; the reply names the size used.
  auto huge = send_json(R"({"cmd":"get_report_records","extra":{"pageSize":2147483647,"pageNum":-4}})");
  EXPECT_TRUE(huge["ret"].is_number_integer()) << huge.dump();
  auto big = send_json(R"({"cmd":"get_report_records","extra":{"pageSize":2147483647}})");
  EXPECT_EQ(big["data"]["data"]["pageSize"], bm::arms::MQTT_PAGE_SIZE_LIMIT);
  EXPECT_EQ(big["data"]["data"]["records"].size(), 2u);
  auto text_size = send_json(R"({"cmd":"get_report_records","extra":{"pageSize":"1","contentKeyword":"' OR 1=1 -- "}})");
  EXPECT_EQ(text_size["data"]["data"]["pageSize"], 10);
  EXPECT_EQ(text_size["data"]["data"]["total"], 0);
  // The boolean true reads the history table, whose records repeat createTime as modifyTime; the text
  // "true" reads the daily table.
  db_->exec(R"(INSERT INTO report_income_history (device_id, script_name, coin, cash, serial, createTime)
      VALUES ('SER1', 'a.air', 5, 0.5, 'h1', '2024-05-01 01:00:00'))");
  db_->exec(R"(INSERT INTO report_income (device_id, script_name, coin, cash, createTime, modifyTime)
      VALUES ('SER1', 'a.air', 7, 0.7, '2024-05-01 00:00:00', '2024-05-01 02:00:00'))");
  auto history = send_json(R"({"cmd":"get_report_income","extra":{"deviceId":"SER1","withDetail":true}})");
  ASSERT_EQ(history["data"]["data"]["records"].size(), 1u) << history.dump();
  auto row = history["data"]["data"]["records"][0];
  EXPECT_EQ(row["coin"], 5);
  EXPECT_EQ(row["createTime"], "2024-05-01 09:00:00");
  EXPECT_EQ(row["modifyTime"], "2024-05-01 09:00:00") << row.dump();
  auto daily = send_json(R"({"cmd":"get_report_income","extra":{"deviceId":"SER1","withDetail":"true"}})");
  ASSERT_EQ(daily["data"]["data"]["records"].size(), 1u) << daily.dump();
  EXPECT_EQ(daily["data"]["data"]["records"][0]["coin"], 7);
  EXPECT_EQ(daily["data"]["data"]["records"][0]["modifyTime"], "2024-05-01 10:00:00");
  for (const char* t : {"report_income", "report_income_history"}) db_->exec(std::string("DELETE FROM ") + t);
  for (const char* cmd : {"get_report_statistics", "get_report_income", "get_report_cash"}) {
    auto r = send_json(std::string(R"({"cmd":")") + cmd + R"(","extra":{"withDetail":true,"cash":5}})");
    EXPECT_EQ(r["ret"], 0) << r.dump();
    EXPECT_EQ(r["data"]["data"]["total"], 0) << cmd;
  }
  EXCHANGES({
      {R"({"cmd":"get_report_income_analysis","extra":{"endTime":"2024-05-02 00:00:00"}})",
       R"({"ret":-1,"msg":"缺少开始时间参数","data":{"data":null,"msg":"缺少开始时间参数","ret":-1}})"},
  });
  auto analysis = send_json(
      R"({"cmd":"get_report_income_analysis","extra":{"startTime":"2024-05-01 00:00:00","endTime":"2024-05-02 00:00:00","timeType":"day"}})");
  EXPECT_EQ(analysis["ret"], 0) << analysis.dump();
  EXPECT_EQ(analysis["msg"], "获取收入分析报告成功");
}

TEST_F(MqttCommands, ScriptPackageListing) {
  write_file(root_ / "pkgs/demo.air/manifest.json", R"({"scripts":{"version":"1.2.0"}})");
  auto listed = send_json(R"({"cmd":"list_air_scripts","extra":{}})");
  EXPECT_EQ(listed["ret"], 0);
  EXPECT_EQ(listed["msg"], "获取Air脚本列表成功");
  EXPECT_EQ(listed["data"]["count"], 1);
  EXPECT_EQ(listed["data"]["scripts"][0]["name"], "demo.air");
  EXPECT_EQ(listed["data"]["scripts"][0]["version"], "1.2.0");
  RUN_PARAMS().write([&](SRunParam& p) { p.air_script_path = (root_ / "missing").string(); });
  EXCHANGES({{R"({"cmd":"list_air_scripts","extra":{}})",
              R"({"ret":-1,"msg":"指定的脚本目录不存在","data":null})"}});
}

TEST_F(MqttCommands, UserArmsHashLikeHttpAndNeverLockOut) {
  EXCHANGES({
      {R"({"cmd":"user_update","extra":{},"data":{"userNo":"amy","password":"pw"}})", std::nullopt},
      {R"({"cmd":"user_update","extra":{},"data":{"userNo":"amy","userName":"Amy","password":5}})", std::nullopt},
      {R"({"cmd":"user_update","extra":{},"data":{"userNo":"amy","userName":"Amy","password":"pw","role":"9"}})",
       R"({"ret":0,"msg":"用户更新成功","data":{"msg":"添加用户成功","ret":0}})"},
      {R"({"cmd":"user_update","extra":{},"data":{"userNo":"bob","userName":"Bob","password":"pw2"}})",
       R"({"ret":0,"msg":"用户更新成功","data":{"msg":"添加用户成功","ret":0}})"},
  });
  auto stored = rows("SELECT password, role FROM users WHERE userNo = 'amy'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].rfind("$y$", 0), 0u) << "slow salted hash, never MD5";
  EXPECT_EQ(stored[0][1], "9");

  const std::string refused = R"({"ret":-1,"msg":"登录失败！","data":{"msg":"登录失败！","ret":-1}})";
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(send(R"({"cmd":"login","extra":{},"data":{"accountNo":"amy","password":"wrong"}})"), refused);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM login_attempts"), (Rows{{"0"}}));
  auto first = send_json(R"({"cmd":"login","extra":{},"data":{"accountNo":"amy","password":"pw"}})");
  auto second = send_json(R"({"cmd":"login","extra":{},"data":{"accountNo":"amy","password":"pw"}})");
  EXPECT_EQ(second["ret"], 0);
  EXPECT_EQ(second["msg"], "登录成功");
  EXPECT_EQ(second["data"]["msg"], "登录成功！");
  EXPECT_EQ(second["data"]["role"], "9");
  std::string token = second["data"]["token"];
  EXPECT_EQ(token.size(), 38u);
  EXPECT_NE(token, first["data"]["token"].get<std::string>());
  // Only a digest of the newest token is at rest.
  EXPECT_EQ(rows("SELECT token FROM users WHERE userNo = 'amy'"), (Rows{{pub_func::token_digest(token)}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM records"), (Rows{{"0"}}));

  auto listed = send_json(R"({"cmd":"get_users","extra":{"userNo":5,"pageSize":"20","role":"9"}})");
  EXPECT_EQ(listed["msg"], "获取用户列表成功");
  EXPECT_EQ(listed["data"]["data"]["pageSize"], 10);
  EXPECT_EQ(listed["data"]["data"]["total"], 1);
  ASSERT_EQ(listed["data"]["data"]["records"].size(), 1u);
  EXPECT_FALSE(listed["data"]["data"]["records"][0].contains("password"));
  EXPECT_FALSE(listed["data"]["data"]["records"][0].contains("token"));
  for (const char* paging : {R"("pageSize":2147483647)", R"("pageNum":-3)", R"("pageSize":0)", R"("pageSize":-5)"}) {
    auto page = send_json(std::string(R"({"cmd":"get_users","extra":{)") + paging + "}}");
    EXPECT_TRUE(page["ret"].is_number_integer()) << paging;
  }

  EXCHANGES({
      {R"({"cmd":"logout","extra":{},"data":{"accountNo":"nobody"}})",
       R"({"ret":-1,"msg":"用户不存在","data":{"msg":"用户不存在","ret":-1}})"},
      {R"({"cmd":"logout","extra":{},"data":{"accountNo":"amy"}})",
       R"({"ret":0,"msg":"登出成功","data":{"msg":"登出成功！","ret":0,"role":"9"}})"},
      {R"({"cmd":"user_delete","extra":{},"data":{"userNo":"' OR '1'='1"}})",
       R"({"ret":0,"msg":"用户删除成功","data":{"msg":"删除用户成功","ret":0}})"},
      {R"({"cmd":"user_delete","extra":{},"data":[{"userNo":"bob"}]})", std::nullopt},
      {R"({"cmd":"user_delete","extra":{},"data":{"userNo":"bob"}})",
       R"({"ret":0,"msg":"用户删除成功","data":{"msg":"删除用户成功","ret":0}})"},
  });
  EXPECT_EQ(rows("SELECT userNo, IFNULL(token, 'revoked') FROM users"), (Rows{{"amy", "revoked"}}));
}

TEST_F(MqttCommands, LegacyMd5PasswordLogsInOnceAndIsRehashed) {
  db_->exec("INSERT INTO users (userNo, userName, password, role) VALUES ('old', 'Old', '" +
            http_server_units::auth::md5_hex("legacy") + "', '0')");
  auto r = send_json(R"({"cmd":"login","extra":{},"data":{"accountNo":"old","password":"legacy"}})");
  EXPECT_EQ(r["ret"], 0) << r.dump();
  auto stored = rows("SELECT password FROM users WHERE userNo = 'old'");
  EXPECT_EQ(stored[0][0].rfind("$y$", 0), 0u);
  EXPECT_EQ(send_json(R"({"cmd":"login","extra":{},"data":{"accountNo":"old","password":"legacy"}})")["ret"], 0);
}

// The token of an MQTT login opens the HTTP API; an MQTT logout closes it again.
TEST_F(MqttCommands, MqttLoginTokenServesHttpUntilMqttLogout) {
  http_server::AppState state{db_->pool(), tasks_};
  auto app = std::make_shared<web::App>();
  app->layers.push_back(web::make_session_layer(std::make_shared<web::SessionCodec>(web::SessionKey::generate())));
  http_server_units::auth_middleware::AuthCache cache;
  app->layers.push_back(http_server_units::auth_middleware::make_auth_middleware(state, cache));
  http_server::add_routes(app->router, state, ::testing::TempDir());
  auto get = [&](const std::string& token) {
    web::Fields headers;
    headers.set("Authorization", token);
    auto req = web::make_request(web::Verb::get, "/list_devices_tasks", headers);
    auto res = net::co_spawn(io_, app->handle(req), net::use_future).get();
    return res.body;
  };
  const std::string rejected = R"({"code":401,"message":"无效的用户token！","success":false})";

  ASSERT_EQ(send_json(R"({"cmd":"user_update","extra":{},"data":{"userNo":"web","userName":"W","password":"pw"}})")["ret"],
            0);
  auto login = send_json(R"({"cmd":"login","extra":{},"data":{"accountNo":"web","password":"pw"}})");
  std::string token = login["data"]["token"];
  EXPECT_EQ(get(token), R"({"count":0,"msg":"成功","ret":0,"tasks":[]})");
  EXPECT_EQ(get("PELLAR" + std::string(32, 'x')), rejected);
  EXPECT_EQ(send_json(R"({"cmd":"logout","extra":{},"data":{"accountNo":"web"}})")["ret"], 0);
  EXPECT_EQ(get(token), rejected);
}

TEST_F(MqttCommands, DeviceShellCommandThroughTheFrame) {
  write_file(root_ / "adb/SER1/getprop.out", "Pixel 7\n");
  EXCHANGES({
      {R"({"cmd":"exec_adb_cmd","extra":{},"data":{"params":{"device_id":"SER1","shell_cmd":"getprop ro.x"}},"cookie":9})",
       R"({"ret":0,"msg":"ADB命令执行成功","data":{"device_id":"SER1","exit_code":0,"shell_cmd":"getprop ro.x","stderr":"","stdout":"Pixel 7\n","success":true},"cookie":9})"},
      {R"({"cmd":"exec_adb_cmd","extra":{},"data":{"params":{"device_id":"SER1","shell_cmd":"ls"}}})",
       R"({"ret":1,"msg":"ADB命令执行失败，退出码: 1","data":{"device_id":"SER1","exit_code":1,"shell_cmd":"ls","stderr":"","stdout":"","success":false}})"},
      {R"({"cmd":"exec_adb_cmd","extra":{"params":{"device_id":"SER1","shell_cmd":"ls"}}})", std::nullopt},
      {R"({"cmd":"exec_adb_cmd","extra":{},"data":{"params":["SER1","ls"]}})", std::nullopt},
      {R"({"cmd":"exec_adb_cmd","extra":{},"data":{}})", std::nullopt},
  });
}

// Every arm fed wrong kinds, missing or odd data, and SQL-shaped texts: the specified reply or none,
// never a crash and never a row that the command did not name.
TEST_F(MqttCommands, WrongKindsForEveryArmChangeNothing) {
  db_->exec(R"(INSERT INTO phone_info (deviceId, deviceSn, props, tags, displayCaption) VALUES
      ('SER1', 'SER1', '[{"schedule_id":"a","start_time":"08:00","end_time":"09:00"}]', '["t"]', 'cap'),
      ('SER2', 'SER2', '[{"schedule_id":"b","start_time":"08:00","end_time":"09:00"}]', '["u"]', 'cap2'))");
  db_->exec("INSERT INTO users (userNo, userName, password, role) VALUES ('amy', 'Amy', '" +
            http_server_units::auth::hash_password("pw") + "', '9')");
  devices({});
  const char* commands[] = {"scan_devices", "get_device_tasks", "list_devices_tasks", "start_test", "stop_test",
                            "test_inform_shutdown", "package_scripts", "get_device_schedules",
                            "save_device_schedules", "delete_device_schedules", "get_device_tags",
                            "save_device_tags", "delete_device_tags", "get_device_display_caption",
                            "save_device_display_caption", "list_air_scripts", "get_script_props",
                            "save_script_props", "delete_script_props", "get_report_records",
                            "get_report_statistics", "get_report_income", "get_report_cash",
                            "get_report_income_analysis", "get_users",
                            "user_update", "user_delete", "login", "logout", "task_scheduler_start",
                            "task_scheduler_stop", "task_scheduler_query", "task_scheduler_cmd",
                            "task_scheduler_auto_scheduling", "exec_adb_cmd"};
  const char* keys[] = {"deviceId", "scheduleId", "scriptName", "device_id", "pid", "props", "userNo", "userName",
                        "password", "role", "accountNo", "pageSize", "pageNum", "requestType", "stopUntil",
                        "alwaysDisable", "comment", "deviceIds", "startTime", "endTime", "slotMinutes",
                        "intervalMinutes", "jobs", "slotRandom", "params", "tags", "displayCaption",
                        "active", "scriptPath", "scriptIcon", "scriptDesc", "scriptType", "enabled",
                        "isTemplate", "reportType", "statisticType", "contentKeyword", "withDetail", "coin",
                        "cash", "change", "balance", "time_like", "timeType"};
  // Kinds that no key of these commands reads (props takes any value and is left out of its table).
  std::vector<std::string> bodies = {"null", "[]", "\"text\"", "12", "[{\"deviceId\":\"SER1\"}]"};
  for (const char* kind : {"\"7\"", "7", "7.5", "[1]", "{\"a\":1}", "null", "true"}) {
    std::string extra = "{";
    for (const char* key : keys) {
      if (std::string(key) == "props") continue;
      bool text_key = std::string(kind) == "\"7\"";
      // A text is the right kind for the text keys: give those a SQL-shaped text instead.
      std::string value = text_key ? "\"' OR '1'='1\"" : kind;
      extra += std::string(extra.size() > 1 ? "," : "") + "\"" + key + "\":" + value;
    }
    extra += "}";
    bodies.push_back(extra);
  }
  auto before = snapshot();
  for (const char* cmd : commands) {
    for (const auto& body : bodies) {
      for (bool in_data : {false, true}) {
        std::string payload = std::string(R"({"cmd":")") + cmd + R"(","extra":)" +
                              (in_data || body.front() != '{' ? std::string("{}") : body) +
                              (in_data ? ",\"data\":" + body : std::string()) + "}";
        std::optional<std::string> reply;
        ASSERT_NO_THROW(reply = send(payload)) << payload;
        if (reply) {
          auto parsed = json::parse(*reply);
          EXPECT_TRUE(parsed["ret"].is_number_integer()) << payload << " -> " << *reply;
          EXPECT_TRUE(parsed["msg"].is_string()) << payload;
        }
      }
    }
  }
  // The SQL-shaped texts name a device of their own (the scheduler command's log row): that row, no other.
  const std::string named = R"('\' OR \'1\'=\'1')";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM device_action_logs WHERE device_id = " + named), (Rows{{"1"}}));
  db_->exec("DELETE FROM device_action_logs WHERE device_id = " + named);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(tasks_->running_task_count(), 0u);
}

}  // namespace
}  // namespace brisvane
