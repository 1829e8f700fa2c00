// Scheduler paths on a real database: loading stored blocks, the start core's answers, the command
// core's action-log row, and automatic scheduling's save and read-back.
#include "http_server_units/schedule/auto_scheduling.h"
#include "http_server_units/schedule/schedule_cores.h"
#include "support/db_fixture.h"
#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/task_scheduler.h"
#include "support/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

using namespace brisvane;
using namespace brisvane::task_scheduler;
using namespace brisvane::http_server_units::schedule;
using brisvane::test::LogCapture;
using brisvane::test::TestDatabase;

namespace {

class NullBackend : public LoopBackend {
 public:
  std::mutex m;
  std::vector<std::string> calls;
  net::awaitable<void> start_test(std::string d, std::string, std::string, StartGate) override {
    std::lock_guard lock(m);
    calls.push_back("start " + d);
    co_return;
  }
  net::awaitable<void> stop_test(std::string d) override {
    std::lock_guard lock(m);
    calls.push_back("stop " + d);
    co_return;
  }
  RunState run_state(const std::string&) override { return {}; }
  void account_pass(const std::string&) override {}
  std::chrono::milliseconds draw_interval() override { return std::chrono::hours(1); }
  std::chrono::milliseconds restart_pause() override { return std::chrono::milliseconds(1); }
};

const char* const TODAY = "2025-03-01";

class SchedulerDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    db = new TestDatabase();
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    db->exec("DELETE FROM phone_info");
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    for (const auto& [id, c] : scheduler->controls->snapshot()) c->notify();
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(net::awaitable<T> aw) {
    return net::co_spawn(io, std::move(aw), net::use_future).get();
  }

  static void put(const std::string& device, const std::optional<std::string>& props) {
    std::string value = props ? "'" + *props + "'" : "NULL";
    db->exec("INSERT INTO phone_info (deviceId, deviceSn, props) VALUES ('" + device + "', '" + device + "', " +
             value + ") ON DUPLICATE KEY UPDATE props = " + value);
  }
  Outcome<std::int32_t> load(std::optional<std::string> device = std::nullopt) {
    return run(scheduler->load_schedules(db->pool(), std::move(device), TODAY));
  }
  std::vector<std::string> ids(const std::string& device) {
    std::vector<std::string> out;
    auto s = scheduler->schedules->get(device);
    if (!s) return out;
    for (const auto& b : (*s)->configs) out.push_back(b.schedule_id);
    return out;
  }

  static TestDatabase* db;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(io);
  std::thread thread;
  std::shared_ptr<TaskScheduler> scheduler = TaskScheduler::create();
  std::shared_ptr<NullBackend> backend = std::make_shared<NullBackend>();
};
TestDatabase* SchedulerDb::db = nullptr;

std::string blk(const std::string& id, const std::string& start, bool enabled, const std::string& extra = "") {
  return R"({"schedule_id":")" + id + R"(","script_name":"a.air","start_time":")" + start +
         R"(","end_time":"23:00","enabled":)" + (enabled ? "true" : "false") + extra + "}";
}

}  // namespace

TEST_F(SchedulerDb, LoadKeepsEnabledSortedBlocksAndLogsUnusableRows) {
  LogCapture logs;
  put("A", "[" + blk("a1", "09:00", true, R"(,"max_occupied":"2h30m","max_occupied_minutes":7)") + "," +
               blk("a2", "08:00", true, R"(,"max_occupied":"abc","dynamic_data":{"task_occupied_secs":9,)"
                                        R"("schedule_occupied_secs":9,"schedule_task_execute_counter":9})") +
               "," + blk("a3", "07:00", false) + "]");
  put("B", std::nullopt);
  put("C", "{not json");
  put("D", "[]");
  put("E", "[" + blk("e1", "09:00", false) + "]");

  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), 2);
  EXPECT_EQ(ids("A"), (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(scheduler->schedule_count(), 1u);
  auto a = *scheduler->schedules->get("A");
  EXPECT_EQ(a->configs[1].max_occupied_minutes, 150u);
  EXPECT_EQ(a->configs[0].max_occupied_minutes, std::nullopt);
  EXPECT_EQ(a->configs[0].dynamic_data, (Dynamic_Schedule_Data{TODAY, 0, std::nullopt, 0, 0}));
  EXPECT_TRUE(logs.has(spdlog::level::info, "No schedule config found for device B"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to parse schedule config for device C: {not json"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Empty schedule config for device D"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Schedule config for device E is disabled"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Loaded 1 device schedules, 2 schedule blocks changed"));

  EXPECT_EQ(load().value(), 0);  // same day, nothing accounted: unchanged
  (*scheduler->schedules->get("A"))->configs[0].dynamic_data->schedule_task_execute_counter = 1;
  EXPECT_EQ(load().value(), 1);  // accounting since the last load counts as a change

  // One device whose blocks are now all disabled loses its in-memory schedule.
  put("A", "[" + blk("a1", "09:00", false) + "]");
  EXPECT_EQ(load(std::string("A")).value(), 2);
  EXPECT_FALSE(scheduler->schedules->contains("A"));
  EXPECT_EQ(load(std::string("NOPE")).value(), 0);
}

TEST_F(SchedulerDb, StartCoreAnswers) {
  put("A", "[" + blk("a1", "09:00", true) + "," + blk("a2", "10:00", true) + "]");
  auto start = [&](std::optional<std::string> device, std::optional<std::string> schedule = std::nullopt) {
    return run(task_scheduler_start_core_with(TaskSchedulerRequest{std::move(device), std::move(schedule)},
                                                       db->pool(), scheduler, backend));
  };
  auto first = start(std::nullopt);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.value.dump(), R"({"msg":"调度任务已启动，共更新 2 个计划块。设备 A 有 2 个计划","ret":0})");
  EXPECT_EQ(scheduler->loop_running("A"), true);

  auto unchanged = start(std::nullopt);
  EXPECT_EQ(unchanged.value["msg"], "调度任务未发生变化，均已启动");

  // Stop the loop; an unchanged start brings it back without a restart.
  (*scheduler->controls->get("A"))->running.store(false);
  EXPECT_EQ(start(std::string("A")).value["msg"], "调度任务未发生变化，均已启动");
  EXPECT_EQ(scheduler->loop_running("A"), true);

  put("A", "[" + blk("a1", "09:00", true) + "]");
  auto narrowed = start(std::string("A"), std::string("a1"));
  EXPECT_EQ(narrowed.value["msg"], "调度任务已启动，共更新 1 个计划块。设备 A 有 1 个计划");

  put("A", "[" + blk("a1", "09:00", false) + "]");
  auto none = start(std::nullopt);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value.dump(), R"({"msg":"启动调度任务失败: 没有找到需要启动的设备","ret":-1})");

  EXPECT_EQ(start(std::string("NOPE")).value["msg"], "调度任务未发生变化，均已启动");
}

TEST_F(SchedulerDb, CmdCoreWritesTheActionLogFirst) {
  using namespace std::chrono;
  const UtcTime registered = UtcTime(sys_days{2030y / January / 1}.time_since_epoch()) + hours(7);
  auto cmd = [&](std::optional<std::string> stop_until, std::optional<bool> always, std::optional<std::string> comment) {
    return run(task_scheduler_cmd_core_with(db->pool(), scheduler,
                                                     TaskSchedulerCmdRequest{"SER1", "a.air", "stop_schedule",
                                                                             std::move(stop_until), always,
                                                                             std::move(comment)},
                                                     registered));
  };
  db->exec("DELETE FROM device_action_logs");
  auto ok = cmd(std::string("2030-01-01 08:00:00"), true, std::nullopt);
  EXPECT_EQ(ok.value.dump(), R"({"msg":"命令已下发","ret":0})");
  auto none = cmd(std::nullopt, std::nullopt, std::string("备注"));
  EXPECT_TRUE(none.ok);
  auto rows = db->query_strings(
      "SELECT device_id, script_name, content, comments, invoker FROM device_action_logs ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"SER1", "a.air",
                                                R"({"alwaysDisable":true,"comment":"","requestType":"stop_schedule",)"
                                                R"("stopUntil":"2030-01-01 08:00:00"})",
                                                "", "1"}));
  EXPECT_EQ(rows[1][2], R"({"alwaysDisable":false,"comment":"备注","requestType":"stop_schedule","stopUntil":null})");
  EXPECT_EQ(rows[1][3], "备注");

  auto list = *scheduler->commands->get("SER1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, CommandStatus::Running);
  EXPECT_EQ(format_utc_time(*list[0].end_time), "2030-01-01T08:00:00Z");
  EXPECT_EQ(list[1].status, CommandStatus::Cancelled);
  EXPECT_FALSE(list[1].end_time);

  auto at_now = cmd(std::string("2030-01-01 07:00:00"), std::nullopt, std::nullopt);
  EXPECT_TRUE(at_now.ok);
  EXPECT_EQ(scheduler->commands->get("SER1")->back().status, CommandStatus::Cancelled);

  db->exec("RENAME TABLE device_action_logs TO device_action_logs_away");
  auto failed = cmd(std::nullopt, std::nullopt, std::nullopt);
  db->exec("RENAME TABLE device_action_logs_away TO device_action_logs");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["ret"], -1);
  EXPECT_EQ(failed.value["msg"].get<std::string>().rfind("保存操作日志失败: ", 0), 0u);
  EXPECT_EQ(scheduler->commands->get("SER1")->size(), 3u);
}

TEST_F(SchedulerDb, AutoSchedulingSavesReadsBackAndRefusesOversizedLists) {
  TaskSchedulerAutoSchedulingRequest r{{"S1", "S2"}, "08:00", "10:00", 60, 0, SlotBounds{0, 0}, {{"a.air", "90"}}};
  auto done = run(task_scheduler_auto_scheduling_core(db->pool(), r));
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value["msg"], "自动调度已生成并保存");
  EXPECT_EQ(done.value["count"], 2);
  ASSERT_EQ(done.value["devices"].size(), 2u);
  EXPECT_FALSE(done.value.contains("data"));

  // The stored blocks load with their limit: "90" was stored as "90m".
  ASSERT_TRUE(load().ok());
  auto s1 = *scheduler->schedules->get("S1");
  ASSERT_EQ(s1->configs.size(), 2u);
  EXPECT_EQ(s1->configs[0].max_occupied, "90m");
  EXPECT_EQ(s1->configs[0].max_occupied_minutes, 90u);
  EXPECT_EQ(s1->configs[0].schedule_id.size(), 32u);

  auto before = db->query_strings("SELECT deviceId, props FROM phone_info ORDER BY deviceId");
  TaskSchedulerAutoSchedulingRequest big{{"S1"}, "00:00", "23:58", 1, 0, SlotBounds{0, 0}, {{"a.air", "1000m"}}};
  auto refused = run(task_scheduler_auto_scheduling_core(db->pool(), big));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["ret"], -1);
  EXPECT_TRUE(refused.value["data"].is_null());
  EXPECT_EQ(db->query_strings("SELECT deviceId, props FROM phone_info ORDER BY deviceId"), before);

  TaskSchedulerAutoSchedulingRequest late{{"S1"}, "23:00", "23:50", 60, 0, SlotBounds{0, 0}, {{"a.air", "90m"}}};
  auto nothing = run(task_scheduler_auto_scheduling_core(db->pool(), late));
  EXPECT_TRUE(nothing.ok);
  EXPECT_EQ(nothing.value.dump(), R"({"count":0,"devices":[],"msg":"未生成任何时间分片，未做变更","ret":0})");
}

TEST_F(SchedulerDb, QueryCoreShape) {
  put("A", "[" + blk("a1", "09:00", true) + "]");
  ASSERT_TRUE(load().ok());
  auto all = task_scheduler_query_core_with(std::nullopt, std::string("ignored"), *scheduler, *backend);
  EXPECT_EQ(all.value["msg"], "查询成功");
  EXPECT_EQ(all.value["data"]["count"], 1);
  EXPECT_EQ(all.value["data"]["schedules"][0]["schedules"].size(), 1u);
  auto none = task_scheduler_query_core_with(std::string("NOPE"), std::nullopt, *scheduler, *backend);
  EXPECT_EQ(none.value["data"].dump(), R"({"count":0,"schedules":[]})");
}
