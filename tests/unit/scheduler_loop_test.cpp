// The scheduling loop: the pass decision table, command pruning, run-time accounting, and the loop's
// life cycle (start, restart, stop) with a stand-in backend and short injected intervals.
#include "task_scheduler/accounting.h"
#include "task_scheduler/schedule_loop.h"
#include "task_scheduler/task_scheduler.h"
#include "support/wait_until.h"
#include "support/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

using namespace brisvane;
using namespace brisvane::task_scheduler;
using brisvane::test::LogCapture;
using brisvane::test::wait_until;

namespace {

LocalDateTime at(int h, int m, int s = 0, std::int64_t unix_secs = 1) {
  LocalDateTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 1;
  t.hour = h;
  t.minute = m;
  t.second = s;
  t.unix_secs = unix_secs;
  return t;
}

ScheduleConfig block(std::string id, std::string start, std::string end, std::string script = "a.air") {
  ScheduleConfig b;
  b.schedule_id = std::move(id);
  b.script_name = std::move(script);
  b.start_time = std::move(start);
  b.end_time = std::move(end);
  b.enabled = true;
  b.dynamic_data = Dynamic_Schedule_Data{"2025-03-01", 0, std::nullopt, 0, 0};
  return b;
}

DeviceCommandBlock running_cmd(std::string script) {
  return DeviceCommandBlock{"stop_schedule", std::move(script), UtcTime{}, std::nullopt, std::nullopt,
                            CommandStatus::Running};
}

std::shared_ptr<spdlog::logger> quiet_logger() {
  static auto log = std::make_shared<spdlog::logger>("scheduler_loop_test");
  return log;
}

}  // namespace

TEST(SchedulerLoop, DecisionTable) {
  auto limited = [](std::uint32_t max, std::uint32_t occupied_secs) {
    auto b = block("a", "09:00", "10:00");
    b.max_occupied_minutes = max;
    b.dynamic_data->task_occupied_secs = occupied_secs;
    return b;
  };
  auto disabled = block("a", "09:00", "10:00");
  disabled.enabled = false;
  const RunState idle{false, std::nullopt};
  const RunState run_a{true, "a"};
  const RunState by_hand{true, std::nullopt};
  const RunState run_b{true, "b"};
  struct Case {
    const char* name;
    std::vector<ScheduleConfig> blocks;
    std::vector<DeviceCommandBlock> commands;
    LocalDateTime now;
    RunState run;
    PassAction action;
    const char* schedule_id;
  };
  const Case cases[] = {
      {"window opens", {block("a", "09:00", "10:00")}, {}, at(9, 0), idle, PassAction::Start, "a"},
      {"running inside window", {block("a", "09:00", "10:00")}, {}, at(9, 30), run_a, PassAction::None, ""},
      {"window closed while running", {block("a", "09:00", "10:00")}, {}, at(10, 0), run_a, PassAction::Stop, "a"},
      {"idle outside window", {block("a", "09:00", "10:00")}, {}, at(8, 59, 59), idle, PassAction::None, ""},
      {"no wrap over midnight", {block("a", "22:00", "02:00")}, {}, at(23, 0), idle, PassAction::None, ""},
      {"unreadable times skipped", {block("a", "9h", "10:00")}, {}, at(9, 30), idle, PassAction::None, ""},
      {"disabled skipped", {disabled}, {}, at(9, 30), run_a, PassAction::None, ""},
      {"command suspends start", {block("a", "09:00", "10:00")}, {running_cmd("a.air")}, at(9, 30), idle,
       PassAction::None, ""},
      {"command stops run", {block("a", "09:00", "10:00")}, {running_cmd("a.air")}, at(9, 30), run_a,
       PassAction::Stop, "a"},
      {"command of other script", {block("a", "09:00", "10:00")}, {running_cmd("b.air")}, at(9, 30), idle,
       PassAction::Start, "a"},
      {"limit 0 never starts", {limited(0, 0)}, {}, at(9, 30), idle, PassAction::None, ""},
      {"limit stops a hand-started run", {limited(0, 0)}, {}, at(9, 30), by_hand, PassAction::Stop, "a"},
      {"89 s reach 1 minute", {limited(1, 89)}, {}, at(9, 30), idle, PassAction::None, ""},
      {"59 s stay below 1 minute", {limited(1, 59)}, {}, at(9, 30), idle, PassAction::Start, "a"},
      {"other block's run is left alone", {block("a", "09:00", "10:00")}, {}, at(9, 30), run_b, PassAction::None, ""},
      {"odd second: stored order", {block("a", "09:00", "10:00"), block("b", "09:00", "11:00")}, {}, at(9, 30, 0, 1),
       idle, PassAction::Start, "a"},
      {"even second: reverse order", {block("a", "09:00", "10:00"), block("b", "09:00", "11:00")}, {},
       at(9, 30, 0, 2), idle, PassAction::Start, "b"},
  };
  for (const auto& c : cases) {
    auto d = decide_pass("SER1", c.blocks, c.commands, c.now, [&] { return c.run; }, *quiet_logger());
    EXPECT_EQ(d.action, c.action) << c.name;
    if (c.action != PassAction::None) {
      EXPECT_EQ(d.schedule_id, c.schedule_id) << c.name;
    }
  }
}

TEST(SchedulerLoop, LimitMessagesNameTheState) {
  LogCapture logs;
  auto b = block("a", "09:00", "10:00");
  b.max_occupied_minutes = 0;
  auto log = brisvane::logs::get("brisvane::task_scheduler");
  decide_pass("SER1", {b}, {}, at(9, 30), [] { return RunState{}; }, *log);
  decide_pass("SER1", {b}, {}, at(9, 30), [] { return RunState{true, std::nullopt}; }, *log);
  EXPECT_TRUE(logs.has(spdlog::level::info, "设备 SER1 的计划 a 已超出最大执行时间（最大:0分钟，已执行:0分钟），未运行态忽略执行安排！"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "设备 SER1 的计划 a 已超出最大执行时间（最大:0分钟，已执行:0分钟），运行态需要停止当前任务！"));
}

TEST(SchedulerLoop, CommandsAreDeduplicatedAndReevaluated) {
  using namespace std::chrono;
  const UtcTime now = UtcTime(sys_days{2025y / March / 1}.time_since_epoch());
  auto cmd = [&](std::string name, std::string script) {
    return DeviceCommandBlock{std::move(name), std::move(script), now, std::nullopt, std::nullopt,
                              CommandStatus::Running};
  };
  std::vector<DeviceCommandBlock> list{cmd("stop_schedule", "A"), cmd("pause", "X"), cmd("stop_schedule", "B"),
                                       cmd("later", "C"), cmd("at_now", "D"), cmd("pending", "E")};
  list[1].end_time = now + hours(1);  // pause: in force
  list[3].end_time = now + seconds(1);
  list[4].end_time = now;  // not later than now
  list[5].start_time = now;
  list[5].end_time = now + hours(1);
  refresh_commands("SER1", list, now, *quiet_logger());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].command, "pause");
  EXPECT_EQ(list[0].status, CommandStatus::Running);
  EXPECT_EQ(list[1].script_name, "B");  // the newer stop_schedule replaced the older one for A
  EXPECT_EQ(list[1].status, CommandStatus::Cancelled);
  EXPECT_EQ(list[2].status, CommandStatus::Running);
  EXPECT_EQ(list[3].status, CommandStatus::Cancelled);
  EXPECT_EQ(list[4].status, CommandStatus::Pending);
}

TEST(SchedulerLoop, AccountingTransitions) {
  LogCapture logs;
  auto log = brisvane::logs::get("brisvane::task_manager");
  ScheduleMap map;
  auto yesterday = block("a", "09:00", "10:00");
  yesterday.dynamic_data = Dynamic_Schedule_Data{"2025-02-28", 50, "2025-02-28 23:00:00", 70, 4};
  auto twin = block("a", "11:00", "12:00");
  auto other = block("b", "12:00", "13:00");
  auto schedule = std::make_shared<DeviceSchedule>(std::vector<ScheduleConfig>{yesterday, twin, other});
  map.insert_or_assign("SER1", schedule);
  const AccountedRun run{"2025-03-01 09:00:00", "a"};
  auto data = [&](std::size_t i) { return *schedule->configs[i].dynamic_data; };

  // No run: only the day roll-over of the stale block.
  accumulate_runtime(map, "SER1", std::nullopt, false, "", "r", at(9, 0, 5), *log);
  EXPECT_EQ(data(0), (Dynamic_Schedule_Data{"2025-03-01", 0, std::nullopt, 0, 0}));
  EXPECT_TRUE(logs.contains("切换日期: 2025-02-28 -> 2025-03-01"));

  accumulate_runtime(map, "SER1", run, false, "sig", "新增任务", at(9, 0, 5), *log);
  EXPECT_EQ(data(0), (Dynamic_Schedule_Data{"2025-03-01", 5, "2025-03-01 09:00:05", 0, 1}));
  EXPECT_EQ(data(1), data(0));  // both blocks with the run's id are charged
  EXPECT_EQ(data(2).schedule_task_execute_counter, 0u);
  accumulate_runtime(map, "SER1", run, false, "sig", "调度更新任务", at(9, 1, 0), *log);
  EXPECT_EQ(data(0), (Dynamic_Schedule_Data{"2025-03-01", 60, "2025-03-01 09:00:05", 0, 1}));
  accumulate_runtime(map, "SER1", run, true, "sig", "启动任务等待停止", at(9, 2, 0), *log);
  EXPECT_EQ(data(0), (Dynamic_Schedule_Data{"2025-03-01", 0, std::nullopt, 120, 1}));
  EXPECT_TRUE(logs.contains("<sig>设备 SER1 计划块 a 当前占用时间 120 秒（2分钟），累计 120 秒（2分钟）[启动任务等待停止]"));

  // A run starting in the future charges 0 but is counted.
  accumulate_runtime(map, "SER1", AccountedRun{"2025-03-01 09:02:10", "a"}, false, "f", "r", at(9, 2, 0), *log);
  EXPECT_TRUE(logs.contains("<f>设备 SER1 的任务实际运行时长: -10 秒"));
  EXPECT_EQ(data(0), (Dynamic_Schedule_Data{"2025-03-01", 0, "2025-03-01 09:02:00", 120, 2}));

  // Unreadable start: length 0, logged.
  accumulate_runtime(map, "SER1", AccountedRun{"yesterday", "a"}, false, "u", "r", at(9, 3, 0), *log);
  EXPECT_TRUE(logs.contains("<u>设备 SER1 的任务启动时间格式解析失败: yesterday"));

  // The lock is held elsewhere: skipped, nothing changes.
  {
    std::shared_lock held(schedule->mutex);
    accumulate_runtime(map, "SER1", run, true, "w", "r", at(9, 4, 0), *log);
  }
  EXPECT_TRUE(logs.has(spdlog::level::warn, "<w>设备 SER1 无法获取设备调度配置写锁，跳过本次统计: \"WouldBlock\""));
  EXPECT_EQ(data(0).schedule_occupied_secs, 120u);

  accumulate_runtime(map, "NONE", run, false, "n", "r", at(9, 4, 0), *log);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "<n>设备 NONE 未找到调度配置，跳过本次统计"));

  // Saturating counters and a run seen after midnight.
  schedule->configs[0].dynamic_data->schedule_occupied_secs = std::numeric_limits<std::uint32_t>::max() - 1;
  accumulate_runtime(map, "SER1", AccountedRun{"2025-03-01 09:00:00", "a"}, true, "s", "r", at(10, 0, 0), *log);
  EXPECT_EQ(data(0).schedule_occupied_secs, std::numeric_limits<std::uint32_t>::max());
  auto next_day = at(0, 10, 0);
  next_day.day = 2;
  accumulate_runtime(map, "SER1", AccountedRun{"2025-03-01 23:50:00", "a"}, false, "m", "r", next_day, *log);
  EXPECT_EQ(data(0), (Dynamic_Schedule_Data{"2025-03-02", 1200, "2025-03-02 00:10:00", 0, 1}));
}

// ---- life cycle ---------------------------------------------------------------------------

namespace {

class FakeBackend : public LoopBackend {
 public:
  std::mutex m;
  std::map<std::string, RunState> runs;
  std::vector<std::string> calls;
  int passes = 0;
  std::function<void()> on_run_state;  // runs inside a pass, before the decision is acted on
  std::chrono::system_clock::time_point fixed_now;
  std::chrono::milliseconds interval{20};

  // Runs once inside a start, before the run would begin (a stop arriving meanwhile).
  std::function<net::awaitable<void>()> during_start;

  net::awaitable<void> start_test(std::string device_id, std::string script, std::string schedule_id,
                                  StartGate gate) override {
    if (auto hook = std::exchange(during_start, nullptr)) co_await hook();
    auto begin = [&] {
      std::lock_guard lock(m);
      calls.push_back("start " + device_id + " " + script + " " + schedule_id);
      runs[device_id] = RunState{true, schedule_id};
    };
    if (!gate(begin)) {
      std::lock_guard lock(m);
      calls.push_back("called off " + device_id);
    }
  }
  net::awaitable<void> stop_test(std::string device_id) override {
    std::lock_guard lock(m);
    calls.push_back("stop " + device_id);
    runs[device_id] = RunState{};
    co_return;
  }
  RunState run_state(const std::string& device_id) override {
    std::function<void()> hook;
    RunState r;
    {
      std::lock_guard lock(m);
      hook = std::exchange(on_run_state, nullptr);
      r = runs[device_id];
    }
    if (hook) hook();
    return r;
  }
  void account_pass(const std::string&) override {
    std::lock_guard lock(m);
    ++passes;
  }
  std::chrono::system_clock::time_point now() override { return fixed_now; }
  std::chrono::milliseconds draw_interval() override { return interval; }
  std::chrono::milliseconds restart_pause() override { return std::chrono::milliseconds(1); }

  std::vector<std::string> calls_copy() {
    std::lock_guard lock(m);
    return calls;
  }
  int pass_count() {
    std::lock_guard lock(m);
    return passes;
  }
};

class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    // 2025-03-01 09:30:01 UTC: inside 09:00-10:00, odd second.
    backend->fixed_now = sys_days{2025y / March / 1} + hours(9) + minutes(30) + seconds(1);
    scheduler->schedules->insert_or_assign(
        "SER1", std::make_shared<DeviceSchedule>(std::vector<ScheduleConfig>{block("a", "09:00", "10:00")}));
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(net::awaitable<T> aw) {
    return net::co_spawn(io, std::move(aw), net::use_future).get();
  }
  int ended_lines(const LogCapture& logs) {
    int n = 0;
    for (const auto& r : logs.records())
      if (r.text == "设备 SER1 的调度循环已结束") ++n;
    return n;
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(io);
  std::thread thread;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<TaskScheduler> scheduler = TaskScheduler::create();
};

}  // namespace

TEST_F(LoopFixture, AStopWhileTheStartIsUnderWayLeavesNoRunBehind) {
  std::optional<bool> stopped;
  backend->during_start = [&]() -> net::awaitable<void> {
    auto r = co_await scheduler->stop_with(backend, std::string("SER1"), std::nullopt);
    stopped = r.ok();
  };
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt)).ok());
  ASSERT_TRUE(wait_until([&] { return backend->calls_copy().size() == 2; }));
  EXPECT_EQ(stopped, true);
  EXPECT_EQ(backend->calls_copy(), (std::vector<std::string>{"stop SER1", "called off SER1"}));
  EXPECT_FALSE(backend->run_state("SER1").running);
}

TEST_F(LoopFixture, StartRunsTheBlockAndStopEndsLoopAndRun) {
  LogCapture logs;
  auto started = run(scheduler->start_with(backend, std::nullopt));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value(), "调度器启动成功");
  ASSERT_TRUE(wait_until([&] { return !backend->calls_copy().empty(); }));
  EXPECT_EQ(backend->calls_copy().front(), "start SER1 a.air a");
  EXPECT_EQ(scheduler->loop_running("SER1"), true);

  auto stopped = run(scheduler->stop_with(backend, std::string("SER1"), std::nullopt));
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value(), std::vector<std::string>{"a"});
  EXPECT_EQ(backend->calls_copy().back(), "stop SER1");
  EXPECT_FALSE(scheduler->schedules->contains("SER1"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Removed disabled device schedule: SER1"));
  ASSERT_TRUE(wait_until([&] { return ended_lines(logs) == 1; }));
  EXPECT_TRUE(logs.has(spdlog::level::info, "设备 SER1 的调度器已停止"));
  const auto calls = backend->calls_copy().size();
  const int passes = backend->pass_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // three intervals: nothing may happen
  EXPECT_EQ(backend->calls_copy().size(), calls);
  EXPECT_EQ(backend->pass_count(), passes);

  auto again = run(scheduler->stop_with(backend, std::string("SER1"), std::nullopt));
  EXPECT_EQ(again.error(), "没有找到需要停止的设备计划");
}

TEST_F(LoopFixture, RestartEndsTheOldLoopAndKeepsTheNewOne) {
  LogCapture logs;
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt)).ok());
  auto control = *scheduler->controls->get("SER1");
  auto first = control->current_loop();
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt)).ok());
  EXPECT_TRUE(logs.has(spdlog::level::info, "设备 SER1 的调度器正在运行，准备重启"));
  EXPECT_TRUE(first->is_signalled());
  auto second = control->current_loop();
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->is_signalled());
  ASSERT_TRUE(wait_until([&] { return ended_lines(logs) == 1; }));
  const int passes = backend->pass_count();
  ASSERT_TRUE(wait_until([&] { return backend->pass_count() >= passes + 3; }));  // the new loop goes on
  EXPECT_EQ(ended_lines(logs), 1);
  EXPECT_TRUE(control->running.load());
}

TEST_F(LoopFixture, StopDuringAPassPreventsTheStart) {
  LogCapture logs;
  backend->on_run_state = [this] {
    // The stop arrives after the pass has read the blocks, before it acts.
    auto c = *scheduler->controls->get("SER1");
    c->running.store(false);
    c->notify();
  };
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt)).ok());
  ASSERT_TRUE(wait_until([&] { return ended_lines(logs) == 1; }));
  for (const auto& c : backend->calls_copy()) EXPECT_EQ(c.rfind("start", 0), std::string::npos) << c;
}

TEST_F(LoopFixture, UnchangedStartOnlyStartsIdleLoops) {
  LogCapture logs;
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt, true)).ok());  // no loop yet: started
  auto control = *scheduler->controls->get("SER1");
  auto first = control->current_loop();
  ASSERT_TRUE(first);
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt, true)).ok());  // running: left alone
  EXPECT_EQ(control->current_loop(), first);
  EXPECT_FALSE(logs.contains("准备重启"));
}

TEST_F(LoopFixture, ClearedFlagEndsTheLoopAfterItsWait) {
  LogCapture logs;
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt)).ok());
  (*scheduler->controls->get("SER1"))->running.store(false);
  ASSERT_TRUE(wait_until([&] { return ended_lines(logs) == 1; }));
  EXPECT_FALSE(logs.contains("的调度器已停止"));
}

TEST_F(LoopFixture, StopOfAnIdleLoopChangesNothing) {
  LogCapture logs;
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt)).ok());
  ASSERT_TRUE(run(scheduler->stop_with(backend, std::string("SER1"), std::string("zzz"))).error() ==
              "未找到调度计划: zzz");
  EXPECT_TRUE(scheduler->schedules->contains("SER1"));  // its block stays enabled
  auto r = run(scheduler->stop_with(backend, std::string("SER1"), std::nullopt));
  EXPECT_EQ(r.error(), "未找到任何调度计划");
  EXPECT_TRUE(logs.has(spdlog::level::info, "设备 SER1 的调度器未在运行"));
  EXPECT_TRUE(scheduler->schedules->contains("SER1"));
}

TEST_F(LoopFixture, StatusShowsRunAndSuspendingCommand) {
  {
    std::lock_guard lock(backend->m);
    backend->runs["SER1"] = RunState{true, "a"};
  }
  scheduler->append_device_command("SER1", running_cmd("x.air"));
  scheduler->append_device_command("SER1", running_cmd("a.air"));
  auto list = scheduler->schedule_status_with(*backend, std::string("SER1"), std::nullopt, false);
  ASSERT_EQ(list.size(), 1u);
  const auto& d = list[0];
  EXPECT_EQ(d["current_schedule_id"], "a");
  EXPECT_EQ(d["is_running"], true);
  ASSERT_EQ(d["schedules"].size(), 1u);
  EXPECT_EQ(d["schedules"][0]["is_running"], true);
  EXPECT_EQ(d["schedules"][0]["skip_this_schedule"], true);
  EXPECT_EQ(d["schedules"][0]["trigger_cmd"]["script_name"], "a.air");
  EXPECT_TRUE(scheduler->schedule_status_with(*backend, std::string("SER1"), std::string("none"), false)[0]["schedules"]
                  .empty());
  EXPECT_TRUE(scheduler->schedule_status_with(*backend, std::string("NONE"), std::nullopt, false).empty());
  ASSERT_EQ(scheduler->commands->get("SER1")->size(), 2u);
}

TEST_F(LoopFixture, StartAfterAClearedFlagLeavesOneLoop) {
  LogCapture logs;
  backend->interval = std::chrono::milliseconds(200);
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt)).ok());
  auto control = *scheduler->controls->get("SER1");
  auto first = control->current_loop();
  control->running.store(false);  // cleared without a signal: the first loop is still waiting
  ASSERT_TRUE(run(scheduler->start_with(backend, std::nullopt, true)).ok());
  EXPECT_TRUE(first->is_signalled());
  ASSERT_TRUE(wait_until([&] { return ended_lines(logs) == 1; }));
  EXPECT_FALSE(control->current_loop()->is_signalled());
  EXPECT_TRUE(control->running.load());
}
