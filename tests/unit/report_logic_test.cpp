// Report values without a database: query reading, bound texts, periods and the income accumulator.
#include "http_server_units/report/income_analysis.h"
#include "http_server_units/report/report_cores.h"
#include "http_server_units/report/report_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace report = brisvane::http_server_units::report;
using namespace std::chrono;

namespace {

sys_time<microseconds> at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

TEST(ReportParams, IntegersAndNumbers) {
  struct IntCase {
    const char* text;
    std::optional<std::int32_t> value;
  } ints[] = {{"5", 5},           {"+5", 5},     {"007", 7},     {"-12", -12},  {"2147483647", 2147483647},
              {"-2147483648", std::numeric_limits<std::int32_t>::min()},      {"2147483648", std::nullopt},
              {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {" 5", std::nullopt},
              {"5 ", std::nullopt}, {"+-5", std::nullopt}, {"abc", std::nullopt}, {"1.0", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(report::parse_i32(c.text), c.value) << c.text;

  struct NumberCase {
    const char* text;
    std::optional<double> value;
  } numbers[] = {{"2.5", 2.5},           {"+2.5", 2.5},          {"-0.125", -0.125},      {"1e2", 100.0},
                 {".5", 0.5},            {"5.", 5.0},            {"1,5", std::nullopt},   {"abc", std::nullopt},
                 {"", std::nullopt},     {"inf", std::nullopt},  {"-Infinity", std::nullopt},
                 {"NaN", std::nullopt},  {"nan", std::nullopt},  {"1e400", std::nullopt}, {"0x10", std::nullopt},
                 {" 1", std::nullopt}};
  for (const auto& c : numbers) EXPECT_EQ(report::parse_finite_number(c.text), c.value) << c.text;
}

TEST(ReportParams, QueryMapKeepsTheLastValueAndFlagsAreExact) {
  auto query = report::query_map({{"pageSize", "5"}, {"deviceId", ""}, {"pageSize", "20"}, {"withDetail", "TRUE"}});
  auto records = report::read_typed_query(query, "reportType");
  EXPECT_EQ(records.page_size, 20);
  EXPECT_EQ(records.page_num, 1);
  EXPECT_EQ(records.device_id, std::optional<std::string>(""));
  EXPECT_FALSE(records.script_name);
  EXPECT_FALSE(report::read_income_query(query).with_detail);
  EXPECT_FALSE(report::read_cash_query(report::query_map({{"withDetail", "1"}})).with_detail);
  EXPECT_TRUE(report::read_cash_query(report::query_map({{"withDetail", "true"}})).with_detail);

  auto income = report::read_income_query(
      report::query_map({{"coin", "+007"}, {"coin_ge", "abc"}, {"cash", "inf"}, {"cash_le", "1e2"}, {"pageNum", "x"}}));
  EXPECT_EQ(income.coin, 7);
  EXPECT_FALSE(income.coin_ge);
  EXPECT_FALSE(income.cash);
  EXPECT_EQ(income.cash_le, 100.0);
  EXPECT_EQ(income.page_num, 1);
}

TEST(ReportValues, BoundTextsRoundingAndTimes) {
  EXPECT_EQ(report::two_decimals_text(2.5), "2.50");
  EXPECT_EQ(report::two_decimals_text(100), "100.00");
  EXPECT_EQ(report::two_decimals_text(0.1), "0.10");
  EXPECT_EQ(report::two_decimals_text(-3), "-3.00");
  EXPECT_EQ(report::round_cents(0.125), 0.13);
  EXPECT_EQ(report::round_cents(-0.125), -0.13);
  EXPECT_EQ(report::round_cents(0.375), 0.38);
  EXPECT_EQ(report::round_cents(2.0), 2.0);
  EXPECT_EQ(report::east8_text(at(2024, 4, 30, 16, 30) + microseconds(999999)), "2024-05-01 00:30:00");
  EXPECT_EQ(report::east8_text(at(2023, 12, 31, 20)), "2024-01-01 04:00:00");
}

TEST(IncomeAnalysis, PeriodKeysAndBounds) {
  using report::PeriodKind;
  struct Case {
    PeriodKind kind;
    sys_days day;
    const char *key, *start, *end;
  } cases[] = {
      {PeriodKind::Day, 2024y / 3 / 5, "2024-03-05", "2024-03-05 00:00:00", "2024-03-05 23:59:59"},
      {PeriodKind::Week, 2024y / 3 / 5, "2024-W10", "2024-03-04 00:00:00", "2024-03-10 23:59:59"},
      {PeriodKind::Week, 2024y / 12 / 30, "2025-W01", "2024-12-30 00:00:00", "2025-01-05 23:59:59"},
      {PeriodKind::Week, 2021y / 1 / 1, "2020-W53", "2020-12-28 00:00:00", "2021-01-03 23:59:59"},
      {PeriodKind::Week, 2024y / 1 / 1, "2024-W01", "2024-01-01 00:00:00", "2024-01-07 23:59:59"},
      {PeriodKind::Week, 2023y / 1 / 1, "2022-W52", "2022-12-26 00:00:00", "2023-01-01 23:59:59"},
      {PeriodKind::Month, 2024y / 2 / 10, "2024-02", "2024-02-01 00:00:00", "2024-02-29 23:59:59"},
      {PeriodKind::Month, 2023y / 2 / 10, "2023-02", "2023-02-01 00:00:00", "2023-02-28 23:59:59"},
      {PeriodKind::Month, 2023y / 12 / 31, "2023-12", "2023-12-01 00:00:00", "2023-12-31 23:59:59"},
      {PeriodKind::Year, 2024y / 7 / 1, "2024", "2024-01-01 00:00:00", "2024-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    auto p = report::period_of(c.kind, c.day);
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.start, c.start) << c.key;
    EXPECT_EQ(p.end, c.end) << c.key;
  }
  EXPECT_EQ(report::period_kind("week"), PeriodKind::Week);
  EXPECT_FALSE(report::period_kind("Week"));
  EXPECT_FALSE(report::period_kind(""));
}

TEST(IncomeAnalysis, FiguresOfOnePeriodFromTheBaseline) {
  struct Case {
    double baseline;
    double initial, final, increase, period_increase, period_decrease;
  } cases[] = {
      {0.0, 1.0, 2.0, 1.0, 3.0, 1.0},  // 1 from 0, then 2 up and 1 down
      {0.5, 1.0, 2.0, 1.0, 2.5, 1.0},
  };
  for (const auto& c : cases) {
    report::PairAnalysis pair("d", "s", report::PeriodKind::Day, c.baseline, 0);
    pair.add(1.0, 10, at(2024, 3, 5, 1), std::nullopt, std::nullopt);
    pair.add(3.0, 30, at(2024, 3, 5, 2), std::nullopt, std::nullopt);
    pair.add(2.0, 20, at(2024, 3, 5, 3), std::nullopt, std::nullopt);
    auto items = pair.take();
    ASSERT_EQ(items.size(), 1u);
    const auto& b = items[0].balance;
    EXPECT_EQ(b.initial, c.initial);
    EXPECT_EQ(b.final, c.final);
    EXPECT_EQ(b.increase, c.increase);
    EXPECT_EQ(b.period_increase, c.period_increase);
    EXPECT_EQ(b.period_decrease, c.period_decrease);
    EXPECT_EQ(items[0].coin.initial, 10);
    EXPECT_EQ(items[0].coin.final, 20);
    EXPECT_EQ(items[0].coin.period_increase, 30);
    EXPECT_EQ(items[0].coin.period_decrease, 10);
    EXPECT_EQ(items[0].record_analyze, 3);
  }
}

TEST(IncomeAnalysis, PeriodsCarryThePreviousValueAndEqualTimesKeepTheFirstFinal) {
  report::PairAnalysis pair("d", "s", report::PeriodKind::Day, 0.0, 0);
  pair.add(5.0, 0, at(2024, 3, 5, 23, 30), std::string("n"), std::nullopt);
  pair.add(4.0, 0, at(2024, 3, 6, 1), std::nullopt, std::string("c"));
  pair.add(7.0, 0, at(2024, 3, 7, 1), std::nullopt, std::nullopt);
  pair.add(9.0, 0, at(2024, 3, 7, 1), std::nullopt, std::nullopt);
  auto items = pair.take();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].period.key, "2024-03-05");  // 23:30 UTC is still the 5th
  EXPECT_EQ(items[1].balance.initial, 4.0);
  EXPECT_EQ(items[1].balance.increase, 0.0);
  EXPECT_EQ(items[1].balance.period_decrease, 1.0);  // from the 5th's last row
  EXPECT_EQ(items[2].balance.final, 7.0);            // the first of the rows at the latest time
  EXPECT_EQ(items[2].balance.period_increase, 5.0);  // 4 -> 7 -> 9
  EXPECT_EQ(items[2].record_analyze, 2);

  auto json = report::income_item_json(items[0]);
  EXPECT_EQ(json.dump(),
            R"({"balance":{"final":5.0,"increase":0.0,"initial":5.0,"period_decrease":0.0,"period_increase":5.0},)"
            R"("coin":{"final":0,"increase":0,"initial":0,"period_decrease":0,"period_increase":0},)"
            R"("deviceName":"n","device_id":"d","displayCaption":"","period":"2024-03-05",)"
            R"("period_end":"2024-03-05 23:59:59","period_start":"2024-03-05 00:00:00","record_analyze":1,)"
            R"("script_name":"s"})");
}

TEST(IncomeAnalysis, CoinsWrapIn32BitsAndExtremeValuesAreRealValues) {
  constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
  report::PairAnalysis pair("d", "s", report::PeriodKind::Year, 0.0, MIN);
  pair.add(0, MAX, at(2024, 1, 1), std::nullopt, std::nullopt);  // a rise of 2^32 - 1 wraps to -1
  pair.add(0, 5, at(2024, 1, 2), std::nullopt, std::nullopt);
  pair.add(0, MIN, at(2024, 1, 2), std::nullopt, std::nullopt);
  auto items = pair.take();
  ASSERT_EQ(items.size(), 1u);
  const auto& coin = items[0].coin;
  EXPECT_EQ(coin.initial, MAX);  // not taken for the "not yet set" mark
  EXPECT_EQ(coin.final, 5);      // MIN at the same time does not replace it
  EXPECT_EQ(coin.increase, 5 - MAX);
  EXPECT_EQ(coin.period_increase, -1);
  EXPECT_EQ(coin.period_decrease, -1);  // (MAX - 5) + (5 - MIN) = 2^32 - 1
}

TEST(IncomeAnalysis, ItemsAreSortedNewestPeriodFirstKeepingTies) {
  std::vector<report::IncomeData> items(4);
  const char* starts[] = {"2024-03-01 00:00:00", "2024-04-01 00:00:00", "2024-03-01 00:00:00", "2024-04-01 00:00:00"};
  for (int i = 0; i < 4; ++i) {
    items[i].period.start = starts[i];
    items[i].device_id = std::to_string(i);
  }
  report::sort_items(items);
  std::string order;
  for (const auto& item : items) order += item.device_id;
  EXPECT_EQ(order, "1302");
}
