// The running-task registry: signs, history, list entries; pure helpers of the test start.
#include "task_manager/task_manager.h"
#include "task_scheduler/test_child.h"
#include "task_scheduler/test_run.h"

#include "support/log_capture.h"
#include "task_scheduler/task_scheduler.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

using brisvane::task_manager::MyTaskManager;
namespace ts = brisvane::task_scheduler;

TEST(TaskManager, RemovalHonoursSignAndRunId) {
  brisvane::test::LogCapture logs;
  auto tm = MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());

  EXPECT_FALSE(tm->remove_device_task("NONE", std::nullopt));
  EXPECT_FALSE(tm->remove_device_task("NONE", std::string("2024-01-01 00:00:00")));
  EXPECT_TRUE(logs.records().empty());

  tm->add_device_task("D1", "demo.air", 42u, std::nullopt, "2024-01-01 10:00:00", "2024-01-01 10:00:01", 7);
  EXPECT_EQ(tm->is_device_running("D1", std::nullopt), std::make_pair(true, std::optional<std::string>()));
  EXPECT_FALSE(tm->is_device_running("D1", std::string("other")).first);
  EXPECT_FALSE(tm->is_device_running("NONE", std::nullopt).first);

  // Same sign, other run id: a run task of the same second cannot remove this run.
  EXPECT_FALSE(tm->remove_device_task("D1", std::string("2024-01-01 10:00:00"), 8));
  EXPECT_FALSE(tm->remove_device_task("D1", std::string("2024-01-01 09:59:59")));
  EXPECT_EQ(logs.count("设备任务的启动时间不匹配，无法移除(任务启动时间2024-01-01 10:00:00/请求移除的所在启动任务时间"
                       "2024-01-01 09:59:59)"),
            1u);
  EXPECT_TRUE(tm->history_snapshot().empty());

  auto removed = tm->remove_device_task("D1", std::string("2024-01-01 10:00:00"), 7);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->process_id, 42u);
  EXPECT_FALSE(logs.contains("设备任务移除成功"));
  EXPECT_TRUE(logs.contains("设备任务历史记录新增任务(设备ID D1, 任务信息 DeviceTaskInfo { device_id: \"D1\", "
                       "script_path: \"demo.air\", process_id: Some(42), schedule_sign_start_time: \"2024-01-01 "
                       "10:00:00\", start_time: \"2024-01-01 10:00:01\", request_stop_time: None, stop_time: None, "
                       "execute_counter: 1, schedule_id: None })"));
  EXPECT_EQ(tm->history_snapshot().size(), 1u);
}

TEST(TaskManager, HistoryKeepsTheLastHundredAndReplacementIsNotHistory) {
  brisvane::test::LogCapture logs;
  auto tm = MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
  tm->add_device_task("D", "old.air", std::nullopt, std::nullopt, "s", "t");
  tm->add_device_task("D", "new.air", std::nullopt, std::string("sched"), "s", "t");
  EXPECT_EQ(tm->running_task_count(), 1u);
  EXPECT_TRUE(tm->history_snapshot().empty());
  EXPECT_EQ(tm->is_device_running("D", std::nullopt).second, std::optional<std::string>("sched"));

  for (int i = 0; i < 101; ++i) {
    tm->add_device_task("D", "run" + std::to_string(i), std::nullopt, std::nullopt, "s", "t");
    ASSERT_TRUE(tm->remove_device_task("D", std::nullopt));
  }
  auto history = tm->history_snapshot();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().second.script_path, "run1");
  EXPECT_EQ(history.back().second.script_path, "run100");
  EXPECT_EQ(logs.count("设备任务历史记录已满，移除最老的任务"), 1u);
  EXPECT_EQ(logs.count("设备任务移除成功(设备IDD)"), 101u);
}

TEST(TaskManager, ListEntryAndSnapshot) {
  auto tm = MyTaskManager::create(std::make_shared<brisvane::task_scheduler::TaskScheduler>());
  EXPECT_TRUE(tm->snapshot_running_tasks().empty());
  tm->add_device_task("A", "a.air", std::nullopt, std::nullopt, "s", "2024-02-02 02:02:02");
  tm->add_device_task("B", "b.air", 9u, std::string("x"), "s", "t");
  auto snap = tm->snapshot_running_tasks();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(brisvane::task_manager::running_task_entry(snap.at("A")).dump(),
            R"({"device_id":"A","pid":null,"scheduled":false,"script_name":"a.air","start_time":"2024-02-02 02:02:02"})");
  EXPECT_EQ(brisvane::task_manager::running_task_entry(snap.at("B")).dump(),
            R"({"device_id":"B","pid":9,"scheduled":true,"script_name":"b.air","start_time":"t"})");
}

TEST(TestStart, CommandLineQuotingAndScriptNames) {
  EXPECT_EQ(ts::build_command_line("/opt/runner", "/s/demo.air", "Android:///X", true, "/l/X"),
            R"(/opt/runner run "/s/demo.air" --device "Android:///X" --no-image --log "/l/X")");
  EXPECT_EQ(ts::build_command_line("r", "a\"b$c`d\\e", "", false, "l"), R"(r run "a\"b\$c\`d\\e" --device "" --log "l")");

  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"demo.air", true},  {"x\";touch y;\".air", true}, {"$(id).air", true}, {"", false},
               {"/abs.air", false}, {"a/b.air", false},           {"a\\b.air", false}, {"..", false},
               {".", false}};
  for (const auto& c : cases) EXPECT_EQ(ts::is_valid_script_name(c.name), c.ok) << c.name;
  EXPECT_FALSE(ts::is_valid_script_name(std::string("a\0b", 3)));
}

TEST(TestStart, WrapperFillsDefaults) {
  struct Case {
    bool success;
    nlohmann::json value;
    unsigned status;
    const char* body;
  } cases[] = {
      {true, nlohmann::json::object(), 200, R"({"data":null,"msg":"测试任务已启动","ret":0})"},
      {false, nlohmann::json::object(), 400, R"({"data":null,"msg":"启动测试失败","ret":-1})"},
      {false, {{"ret", 0}, {"msg", 5}, {"data", {{"a", 1}}}}, 400, R"({"data":{"a":1},"msg":"启动测试失败","ret":0})"},
      {true, {{"ret", 4294967297LL}, {"msg", "m"}}, 200, R"({"data":null,"msg":"m","ret":1})"},
      {true, {{"ret", "x"}}, 200, R"({"data":null,"msg":"测试任务已启动","ret":0})"},
  };
  for (const auto& c : cases) {
    auto r = ts::to_http_reply({c.success, c.value}, "测试任务已启动", "启动测试失败");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.dump(), c.body);
  }
}

TEST(TestRun, ExitStatusTexts) {
  struct Case {
    int status;
    const char* text;
    const char* name;
  } cases[] = {
      {0, "exit status: 0", nullptr},
      {3 << 8, "exit status: 3", nullptr},
      {15, "signal: 15 (SIGTERM)", "SIGTERM"},
      {9, "signal: 9 (SIGKILL)", "SIGKILL"},
      {6 | 0x80, "signal: 6 (SIGABRT) (core dumped)", "UNKNOWN"},
      {1, "signal: 1 (SIGHUP)", "SIGHUP"},
      {2, "signal: 2 (SIGINT)", "SIGINT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ts::exit_status_text(c.status), c.text);
    if (c.name) {
      EXPECT_EQ(ts::short_signal_name(WTERMSIG(c.status)), c.name);
    }
  }
}

}  // namespace
