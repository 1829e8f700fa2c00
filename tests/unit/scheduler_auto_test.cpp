// Automatic scheduling without a database: validation, slots, assignment with fixed seeds, size guard.
#include "http_server_units/schedule/auto_scheduling.h"

#include <gtest/gtest.h>

using namespace brisvane::http_server_units::schedule;
using nlohmann::json;

namespace {

constexpr int hm(int h, int m) { return h * 60 + m; }

TaskSchedulerAutoSchedulingRequest request(std::string start, std::string end, int slot, int interval,
                                           std::optional<SlotBounds> spread, std::vector<AutoJobSpec> jobs,
                                           std::vector<std::string> devices = {"SER1"}) {
  return TaskSchedulerAutoSchedulingRequest{std::move(devices), std::move(start), std::move(end), slot, interval,
                                            spread, std::move(jobs)};
}

std::function<std::uint64_t()> fixed_seeds() {
  auto n = std::make_shared<std::uint64_t>(41);
  return [n] { return ++*n; };
}

}  // namespace

TEST(ScheduleAuto, Validation) {
  const AutoJobSpec job{"a.air", "90m"};
  struct Case {
    TaskSchedulerAutoSchedulingRequest r;
    std::optional<std::string> msg;
  };
  const Case cases[] = {
      {request("bad", "bad", 30, 0, {}, {}), "deviceIds 或 jobs 不能为空"},
      {request("08:00", "10:00", 30, 0, {}, {job}, {}), "deviceIds 或 jobs 不能为空"},
      {request("08:00:00", "10:00", 30, 0, {}, {job}), "startTime 格式必须为 HH:MM"},
      {request("08:00", "24:00", 30, 0, {}, {job}), "endTime 格式必须为 HH:MM"},
      {request("08:00", "08:00", 30, 0, {}, {job}), "endTime 必须大于 startTime"},
      {request("08:00", "00:00", 30, 0, {}, {job}), "endTime 必须大于 startTime"},
      {request("08:00", "10:00", 0, 0, {}, {job}), "slotMinutes 必须为正整数"},
      {request("08:00", "10:00", 30, 0, {}, {{"a.air", "1h30m"}}), "maxOccupied 格式无效，脚本 a.air 的 maxOccupied=1h30m"},
      {request("08:00", "10:00", 30, 0, {}, {{"a.air", "30m"}}),
       "maxOccupied 必须大于 slotMinutes，脚本 a.air 的 maxOccupied=30m 无效"},
      {request("08:00", "10:00", 30, -10, {}, {{"a.air", " 90m "}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_auto_request(c.r), c.msg);
}

TEST(ScheduleAuto, SlotTable) {
  struct Case {
    int start, end, slot, interval, lo, hi;
    std::vector<Slot> slots;
  };
  const Case cases[] = {
      {hm(8, 0), hm(10, 0), 30, 10, 0, 0, {{hm(8, 0), hm(8, 30)}, {hm(8, 40), hm(9, 10)}, {hm(9, 20), hm(9, 50)}}},
      {hm(8, 0), hm(10, 0), 30, 15, 0, 0, {{hm(8, 0), hm(8, 30)}, {hm(8, 45), hm(9, 15)}, {hm(9, 30), hm(10, 0)}}},
      {hm(8, 0), hm(9, 0), 40, 0, 0, 0, {{hm(8, 0), hm(8, 40)}, {hm(8, 40), hm(9, 0)}}},
      {hm(8, 0), hm(9, 0), 40, 0, 20, 20, {{hm(8, 0), hm(9, 0)}}},
      {hm(23, 0), hm(23, 50), 60, 0, 0, 0, {}},
      {hm(23, 0), hm(23, 50), 45, 15, 0, 0, {{hm(23, 0), hm(23, 45)}}},
      {hm(8, 0), hm(8, 3), 1, 0, -5, -5, {{hm(8, 0), hm(8, 1)}, {hm(8, 1), hm(8, 2)}, {hm(8, 2), hm(8, 3)}}},
  };
  for (const auto& c : cases) {
    std::mt19937_64 rng(7);
    EXPECT_EQ(generate_slots(c.start, c.end, c.slot, c.interval, c.lo, c.hi, rng), c.slots) << c.start << " " << c.slot;
  }
  // Spread: every length within [slot-5, slot+5]; bounds given either way round.
  for (auto [lo, hi] : {std::pair{-5, 5}, std::pair{5, -5}, std::pair{3, -2}}) {
    std::mt19937_64 rng(11);
    auto slots = generate_slots(hm(0, 0), hm(23, 0), 30, 0, lo, hi, rng);
    ASSERT_GT(slots.size(), 20u);
    for (std::size_t i = 0; i + 1 < slots.size(); ++i) {
      int len = slots[i].end - slots[i].start;
      EXPECT_GE(len, 30 + std::min(lo, hi));
      EXPECT_LE(len, 30 + std::max(lo, hi));
    }
  }
  // Huge lengths do not overflow.
  std::mt19937_64 rng(1);
  EXPECT_TRUE(generate_slots(hm(8, 0), hm(9, 0), std::numeric_limits<std::int32_t>::max(), 0, 5, 5, rng).empty());
}

TEST(ScheduleAuto, AssignmentFollowsBudgets) {
  // One 1h job over three 30-minute slots with 10-minute gaps.
  auto plan = plan_auto_scheduling(request("08:00", "10:00", 30, 10, SlotBounds{0, 0}, {{"a.air", "1h"}}), fixed_seeds());
  EXPECT_EQ(plan.list_of("SER1").dump(),
            R"([{"enabled":true,"end_time":"08:30","expect_occupied":"30m","max_occupied":"1h","script_name":"a.air",)"
            R"("start_time":"08:00"},{"enabled":true,"end_time":"09:10","expect_occupied":"1h","max_occupied":"1h",)"
            R"("script_name":"a.air","start_time":"08:40"}])");

  // A 45-minute budget in one 60-minute slot ends the block early.
  plan = plan_auto_scheduling(request("08:00", "09:00", 40, 0, SlotBounds{20, 20}, {{"a.air", "45m"}}), fixed_seeds());
  ASSERT_EQ(plan.list_of("SER1").size(), 1u);
  EXPECT_EQ(plan.list_of("SER1")[0]["end_time"], "08:45");
  EXPECT_EQ(plan.list_of("SER1")[0]["expect_occupied"], "45m");

  // Budget from the later job, stored limit from the first (in the loader's form).
  plan = plan_auto_scheduling(
      request("08:00", "12:00", 60, 0, SlotBounds{0, 0}, {{"a.air", "90"}, {"a.air", "61m"}}), fixed_seeds());
  ASSERT_EQ(plan.list_of("SER1").size(), 2u);
  EXPECT_EQ(plan.list_of("SER1")[0]["max_occupied"], "90m");
  EXPECT_EQ(plan.list_of("SER1")[1]["end_time"], "09:01");
  EXPECT_EQ(plan.list_of("SER1")[1]["expect_occupied"], "1h1m");

  // A device listed twice shares its budget over the same slots.
  plan = plan_auto_scheduling(request("08:00", "10:00", 60, 0, SlotBounds{0, 0}, {{"a.air", "90m"}}, {"S", "S"}),
                              fixed_seeds());
  ASSERT_EQ(plan.lists.size(), 1u);
  EXPECT_EQ(plan.list_of("S").size(), 2u);

  // With a fixed seed the choice between two scripts is reproducible and respects both budgets.
  auto r = request("08:00", "20:00", 60, 0, SlotBounds{0, 0}, {{"a.air", "2h"}, {"b.air", "3h"}});
  auto p1 = plan_auto_scheduling(r, fixed_seeds());
  auto p2 = plan_auto_scheduling(r, fixed_seeds());
  EXPECT_EQ(p1.list_of("SER1"), p2.list_of("SER1"));
  std::map<std::string, int> blocks;
  for (const auto& b : p1.list_of("SER1")) ++blocks[b["script_name"].get<std::string>()];
  EXPECT_EQ(blocks["a.air"], 2);
  EXPECT_EQ(blocks["b.air"], 3);
}

TEST(ScheduleAuto, StoredLengthCountsTheIdsToCome) {
  auto plan = plan_auto_scheduling(
      request("00:00", "23:58", 1, 0, SlotBounds{0, 0}, {{"script_with_a_long_name.air", "1000m"}}), fixed_seeds());
  EXPECT_GT(stored_length_with_ids(plan.list_of("SER1")), PROPS_MAX_CHARS);
  json small = json::array({json{{"enabled", true}}});
  EXPECT_EQ(stored_length_with_ids(small), std::string(R"([{"enabled":true,"schedule_id":"00000000000000000000000000000000"}])").size());
}
