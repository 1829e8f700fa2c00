// Schedule records: the strict reader, JSON and debug forms, change counting, ordering, durations.
#include "http_server_units/schedule/auto_scheduling.h"
#include "task_scheduler/durations.h"
#include "task_scheduler/schedule_records.h"
#include "task_scheduler/task_scheduler.h"

#include <gtest/gtest.h>

using namespace brisvane::task_scheduler;
using brisvane::http_server_units::schedule::loader_duration_form;
using brisvane::http_server_units::schedule::parse_duration_minutes;
using nlohmann::json;

namespace {

const std::string BASE = R"("schedule_id":"a","script_name":"s.air","start_time":"09:00","end_time":"10:00")";

std::string one(const std::string& extra) { return "[{" + BASE + extra + "}]"; }

ScheduleConfig block(std::string id, std::string start, std::string end = "23:00") {
  ScheduleConfig b;
  b.schedule_id = std::move(id);
  b.script_name = "s.air";
  b.start_time = std::move(start);
  b.end_time = std::move(end);
  b.enabled = true;
  return b;
}

}  // namespace

TEST(SchedulerRecords, ReaderTable) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {one(R"(,"enabled":true)"), true},
      {one(""), false},                                       // enabled missing
      {one(R"(,"enabled":"true")"), false},                   // enabled as a string
      {one(R"(,"enabled":true,"enabled":false)"), false},     // key given twice
      {one(R"(,"enabled":true,"extra":[1,{"x":2}])"), true},  // unknown key skipped
      {one(R"(,"enabled":true,"dynamic_data":null)"), true},
      {one(R"(,"enabled":true,"dynamic_data":{})"), false},  // counters required
      {one(R"(,"enabled":true,"dynamic_data":{"task_occupied_secs":1,"schedule_occupied_secs":2,)"
           R"("schedule_task_execute_counter":3,"current_date":null})"),
       true},
      {one(R"(,"enabled":true,"dynamic_data":{"task_occupied_secs":1,"task_occupied_secs":1,)"
           R"("schedule_occupied_secs":2,"schedule_task_execute_counter":3})"),
       false},  // duplicate inside the nested record
      {one(R"(,"enabled":true,"max_occupied_minutes":4294967295)"), true},
      {one(R"(,"enabled":true,"max_occupied_minutes":4294967296)"), false},
      {one(R"(,"enabled":true,"max_occupied_minutes":-1)"), false},
      {one(R"(,"enabled":true,"max_occupied_minutes":1.0)"), false},
      {one(R"(,"enabled":true,"max_occupied_minutes":"90")"), false},
      {one(R"(,"enabled":true,"max_occupied":90)"), false},
      {R"([{"schedule_id":1,"script_name":"s","start_time":"a","end_time":"b","enabled":true}])", false},
      {R"([["a","s.air","09:00","10:00",null,"2h",null,null,true]])", true},  // positional
      {R"([["a","s.air","09:00","10:00",null,"2h",null,null]])", false},      // eight values
      {R"([["a","s.air","09:00","10:00",[null,1,null,2,3],null,null,null,false]])", true},
      {R"({"schedule_id":"a"})", false},  // not an array
      {"[1]", false},
      {"[]", true},
      {"not json", false},
      {one(R"(,"enabled":true}, {"x":1)"), false},  // one bad element spoils the list
  };
  for (const auto& c : cases) EXPECT_EQ(read_schedule_configs(c.text).has_value(), c.readable) << c.text;

  auto positional = read_schedule_configs(R"([["a","s.air","09:00","10:00",[null,1,null,2,3],"2h",7,"1h",false]])");
  ASSERT_TRUE(positional);
  const auto& b = positional->at(0);
  EXPECT_EQ(b.max_occupied, "2h");
  EXPECT_EQ(b.max_occupied_minutes, 7u);
  EXPECT_EQ(b.expect_occupied, "1h");
  EXPECT_FALSE(b.enabled);
  ASSERT_TRUE(b.dynamic_data);
  EXPECT_EQ(b.dynamic_data->task_occupied_secs, 1u);
  EXPECT_EQ(b.dynamic_data->schedule_occupied_secs, 2u);
  EXPECT_EQ(b.dynamic_data->schedule_task_execute_counter, 3u);
}

TEST(SchedulerRecords, JsonForms) {
  ScheduleConfig b = block("a", "09:00", "10:00");
  json j = to_json_value(b);
  EXPECT_EQ(j.dump(),
            R"({"dynamic_data":null,"enabled":true,"end_time":"10:00","schedule_id":"a","script_name":"s.air",)"
            R"("start_time":"09:00"})");
  b.dynamic_data = Dynamic_Schedule_Data{"2025-03-01", 5, std::nullopt, 6, 1};
  b.max_occupied = "2h";
  b.max_occupied_minutes = 120;
  b.expect_occupied = "1h";
  EXPECT_EQ(to_json_value(b).dump(),
            R"({"dynamic_data":{"current_date":"2025-03-01","schedule_occupied_secs":6,)"
            R"("schedule_task_execute_counter":1,"task_occupied_secs":5,"task_start_time":null},"enabled":true,)"
            R"("end_time":"10:00","expect_occupied":"1h","max_occupied":"2h","max_occupied_minutes":120,)"
            R"("schedule_id":"a","script_name":"s.air","start_time":"09:00"})");

  using namespace std::chrono;
  const UtcTime base = sys_days{2025y / March / 1} + hours(6) + minutes(30);
  struct TimeCase {
    UtcTime t;
    const char* text;
  };
  const TimeCase times[] = {{base, "2025-03-01T06:30:00Z"},
                            {base + milliseconds(250), "2025-03-01T06:30:00.250Z"},
                            {base + microseconds(250500), "2025-03-01T06:30:00.250500Z"},
                            {base + nanoseconds(250500750), "2025-03-01T06:30:00.250500750Z"}};
  for (const auto& c : times) EXPECT_EQ(format_utc_time(c.t), c.text);

  DeviceCommandBlock cmd{"stop_schedule", std::nullopt, base + nanoseconds(250500750), std::nullopt, std::nullopt,
                         CommandStatus::Cancelled};
  EXPECT_EQ(to_json_value(cmd).dump(),
            R"({"command":"stop_schedule","end_time":null,"registered_time":"2025-03-01T06:30:00.250500750Z",)"
            R"("script_name":null,"start_time":null,"status":"Cancelled"})");
  cmd.script_name = "s.air";
  cmd.end_time = base + hours(1);
  cmd.status = CommandStatus::Running;
  EXPECT_EQ(debug_form(cmd),
            "DeviceCommandBlock { command: \"stop_schedule\", script_name: Some(\"s.air\"), registered_time: "
            "2025-03-01T06:30:00.250500750Z, start_time: None, end_time: Some(2025-03-01T07:30:00Z), status: Running }");
}

TEST(SchedulerRecords, DebugForms) {
  ScheduleConfig b = block("id\"1", "09:00", "10:00");
  b.script_name = "脚本\t\\\n\x01";
  b.dynamic_data = Dynamic_Schedule_Data{"2025-03-01", 0, std::nullopt, 0, 0};
  b.max_occupied_minutes = 90;
  EXPECT_EQ(debug_form(std::vector<ScheduleConfig>{b}),
            "[ScheduleConfig { schedule_id: \"id\\\"1\", script_name: \"脚本\\t\\\\\\n\\u{1}\", start_time: \"09:00\", "
            "end_time: \"10:00\", dynamic_data: Some(Dynamic_Schedule_Data { current_date: Some(\"2025-03-01\"), "
            "task_occupied_secs: 0, task_start_time: None, schedule_occupied_secs: 0, "
            "schedule_task_execute_counter: 0 }), max_occupied: None, max_occupied_minutes: Some(90), "
            "expect_occupied: None, enabled: true }]");
}

TEST(SchedulerRecords, CountChangedSchedules) {
  auto a = block("a", "08:00"), b = block("b", "09:00"), c = block("c", "10:00");
  auto b_counter = b;
  b_counter.dynamic_data = Dynamic_Schedule_Data{"2025-03-01", 0, std::nullopt, 0, 1};
  auto b_start = b;
  b_start.start_time = "09:30";
  auto c_same_id_as_a = c;
  c_same_id_as_a.schedule_id = "a";
  struct Case {
    std::vector<ScheduleConfig> old_blocks, new_blocks;
    std::int32_t expected;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{a, b}, {a, b}, 0},
      {{}, {a, b, c}, 3},
      {{}, {a, b, c_same_id_as_a}, 2},
      {{a, b}, {}, 2},
      {{a, b}, {b, c}, 2},
      {{a, b}, {b_counter, c}, 3},
      {{b}, {b_start}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TaskScheduler::count_changed_schedules(c.old_blocks, c.new_blocks), c.expected);
}

TEST(SchedulerRecords, StableSortKeepsStoredOrderAndPutsBadTimesLast) {
  std::vector<ScheduleConfig> blocks{block("x", "9:00"), block("bad", "25:00"), block("first08", "08:00"),
                                     block("second08", "08:00"), block("early", "07:59")};
  sort_schedule_blocks(blocks);
  std::vector<std::string> ids;
  for (const auto& b : blocks) ids.push_back(b.schedule_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "first08", "second08", "x", "bad"}));
}

TEST(SchedulerRecords, SkipByCommand) {
  auto cmd = [](std::string name, std::optional<std::string> script, CommandStatus s) {
    return DeviceCommandBlock{std::move(name), std::move(script), UtcTime{}, std::nullopt, std::nullopt, s};
  };
  std::vector<DeviceCommandBlock> list{cmd("c0", "A", CommandStatus::Cancelled), cmd("c1", std::nullopt, CommandStatus::Running),
                                       cmd("c2", "A", CommandStatus::Running), cmd("c3", "A", CommandStatus::Running),
                                       cmd("c4", "B", CommandStatus::Pending)};
  auto [skip_a, by_a] = TaskScheduler::check_schedule_skip_by_command(list, "A");
  EXPECT_TRUE(skip_a);
  EXPECT_EQ(by_a->command, "c2");
  EXPECT_FALSE(TaskScheduler::check_schedule_skip_by_command(list, "B").first);
  EXPECT_FALSE(TaskScheduler::check_schedule_skip_by_command(list, "C").first);
}

TEST(SchedulerRecords, DurationReaders) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> planned;      // automatic scheduling
    std::optional<std::uint32_t> loaded;      // the schedule loader
    const char* stored;                       // what a generated block stores
  };
  const Case cases[] = {
      {"90", 90, std::nullopt, "90m"},
      {"90m", 90, 90, "90m"},
      {" 90m ", 90, std::nullopt, "90m"},
      {"+90m", 90, std::nullopt, "90m"},
      {"2h", 120, 120, "2h"},
      {"-5m", -5, std::nullopt, "-5m"},
      {"1h30m", std::nullopt, 90, "1h30m"},
      {"1.5h", std::nullopt, std::nullopt, "1.5h"},
      {"h", std::nullopt, std::nullopt, "h"},
      {"", std::nullopt, std::nullopt, ""},
      {"2H", std::nullopt, std::nullopt, "2H"},
      {"99999999999h", std::nullopt, std::nullopt, "99999999999h"},
      {"35791395h", 2147483647, 2147483700u, "2147483647m"},  // saturated product
      {"abc", std::nullopt, std::nullopt, "abc"},
      {"30m5", std::nullopt, 30, "30m5"},  // digits after the last unit: the loader ignores them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration_minutes(c.text), c.planned) << c.text;
    EXPECT_EQ(stored_duration_minutes(c.text), c.loaded) << c.text;
    EXPECT_EQ(loader_duration_form(c.text), c.stored) << c.text;
  }
  EXPECT_EQ(duration_text(45), "45m");
  EXPECT_EQ(duration_text(120), "2h");
  EXPECT_EQ(duration_text(90), "1h30m");
}
