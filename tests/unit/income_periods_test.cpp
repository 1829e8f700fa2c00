// The bucketing of one pair's rows into periods: which rows share a period, the period labels, and
// the figures measured from the baseline across period borders.
#include "http_server_units/report/income_periods.h"

#include <gtest/gtest.h>

#include <vector>

namespace report = brisvane::http_server_units::report;
using report::PeriodKind;
using namespace std::chrono;

namespace {

sys_time<microseconds> at(sys_days day, hours h = hours{0}, minutes m = minutes{0}, seconds s = seconds{0},
                          microseconds us = microseconds{0}) {
  return day + h + m + s + us;
}

struct Row {
  sys_time<microseconds> time;
  double cash;
};

struct Bucket {
  const char *key, *start, *end;
  std::int32_t rows;
  double initial, final, period_increase, period_decrease;
};

struct Case {
  const char* name;
  PeriodKind kind;
  std::vector<Row> rows;  // ascending time; measured from a baseline of 10
  std::vector<Bucket> buckets;
};

}  // namespace

TEST(IncomePeriods, RowsFallIntoTheirUtcPeriodsInOrder) {
  const Case cases[] = {
      {"day border at UTC midnight",
       PeriodKind::Day,
       {{at(2024y / 3 / 5, 23h, 59min, 59s, 999999us), 12}, {at(2024y / 3 / 6), 11}},
       {{"2024-03-05", "2024-03-05 00:00:00", "2024-03-05 23:59:59", 1, 12, 12, 2, 0},
        {"2024-03-06", "2024-03-06 00:00:00", "2024-03-06 23:59:59", 1, 11, 11, 0, 1}}},
      {"ISO weeks across the new year",
       PeriodKind::Week,
       {{at(2024y / 12 / 29), 11}, {at(2024y / 12 / 30), 15}, {at(2025y / 1 / 5, 23h), 13}, {at(2025y / 1 / 6), 13}},
       {{"2024-W52", "2024-12-23 00:00:00", "2024-12-29 23:59:59", 1, 11, 11, 1, 0},
        {"2025-W01", "2024-12-30 00:00:00", "2025-01-05 23:59:59", 2, 15, 13, 4, 2},
        {"2025-W02", "2025-01-06 00:00:00", "2025-01-12 23:59:59", 1, 13, 13, 0, 0}}},
      {"week 53 spans two calendar years",
       PeriodKind::Week,
       {{at(2020y / 12 / 31, 12h), 20}, {at(2021y / 1 / 3, 23h, 59min, 59s), 5}},
       {{"2020-W53", "2020-12-28 00:00:00", "2021-01-03 23:59:59", 2, 20, 5, 10, 15}}},
      {"leap-day month end",
       PeriodKind::Month,
       {{at(2024y / 2 / 29, 23h), 9}, {at(2024y / 3 / 1), 10}},
       {{"2024-02", "2024-02-01 00:00:00", "2024-02-29 23:59:59", 1, 9, 9, 0, 1},
        {"2024-03", "2024-03-01 00:00:00", "2024-03-31 23:59:59", 1, 10, 10, 1, 0}}},
      {"year border",
       PeriodKind::Year,
       {{at(2023y / 12 / 31, 23h, 59min, 59s), 10}, {at(2024y / 1 / 1), 10}},
       {{"2023", "2023-01-01 00:00:00", "2023-12-31 23:59:59", 1, 10, 10, 0, 0},
        {"2024", "2024-01-01 00:00:00", "2024-12-31 23:59:59", 1, 10, 10, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report::PairAnalysis pair("d", "s", c.kind, 10.0, 0);
    for (const auto& row : c.rows) pair.add(row.cash, 0, row.time, std::nullopt, std::nullopt);
    auto items = pair.take();
    ASSERT_EQ(items.size(), c.buckets.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& got = items[i];
      const auto& want = c.buckets[i];
      EXPECT_EQ(got.period.key, want.key);
      EXPECT_EQ(got.period.start, want.start) << want.key;
      EXPECT_EQ(got.period.end, want.end) << want.key;
      EXPECT_EQ(got.record_analyze, want.rows) << want.key;
      EXPECT_EQ(got.balance.initial, want.initial) << want.key;
      EXPECT_EQ(got.balance.final, want.final) << want.key;
      EXPECT_EQ(got.balance.increase, want.final - want.initial) << want.key;
      EXPECT_EQ(got.balance.period_increase, want.period_increase) << want.key;
      EXPECT_EQ(got.balance.period_decrease, want.period_decrease) << want.key;
      EXPECT_EQ(got.device_id, "d");
      EXPECT_EQ(got.script_name, "s");
    }
  }
}
