#include "http_server_units/report/income_periods.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace brisvane::http_server_units::report {

namespace {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

std::string date_text(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  return fmt::format("{}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::optional<PeriodKind> period_kind(std::string_view time_type) {
  if (time_type == "day") return PeriodKind::Day;
  if (time_type == "week") return PeriodKind::Week;
  if (time_type == "month") return PeriodKind::Month;
  if (time_type == "year") return PeriodKind::Year;
  return std::nullopt;
}

Period period_of(PeriodKind kind, std::chrono::sys_days day) {
  using namespace std::chrono;
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  switch (kind) {
    case PeriodKind::Day:
      return {date_text(day), date_text(day) + " 00:00:00", date_text(day) + " 23:59:59"};
    case PeriodKind::Week: {
      // The ISO week belongs to the year of its Thursday.
      unsigned weekday_number = weekday{day}.iso_encoding();  // Monday 1 .. Sunday 7
      sys_days monday = day - days{weekday_number - 1};
      sys_days thursday = monday + days{3};
      year iso_year = year_month_day{thursday}.year();
      auto week = (thursday - sys_days{iso_year / January / 1}).count() / 7 + 1;
      return {fmt::format("{}-W{:02}", static_cast<int>(iso_year), week), date_text(monday) + " 00:00:00",
              date_text(monday + days{6}) + " 23:59:59"};
    }
    case PeriodKind::Month: {
      sys_days first{ymd.year() / ymd.month() / 1};
      sys_days last{ymd.year() / ymd.month() / std::chrono::last};
      return {fmt::format("{}-{:02}", y, static_cast<unsigned>(ymd.month())), date_text(first) + " 00:00:00",
              date_text(last) + " 23:59:59"};
    }
    case PeriodKind::Year:
      return {fmt::format("{}", y), fmt::format("{}-01-01 00:00:00", y), fmt::format("{}-12-31 23:59:59", y)};
  }
  return {};
}

PairAnalysis::PairAnalysis(std::string device_id, std::string script_name, PeriodKind kind, double baseline_cash,
                           std::int32_t baseline_coin)
    : device_id_(std::move(device_id)),
      script_name_(std::move(script_name)),
      kind_(kind),
      previous_cash_(baseline_cash),
      previous_coin_(baseline_coin) {}

void PairAnalysis::add(double cash, std::int32_t coin, Time time, const std::optional<std::string>& device_name,
                       const std::optional<std::string>& display_caption) {
  Period period = period_of(kind_, std::chrono::floor<std::chrono::days>(time));
  auto [it, created] = by_period_.try_emplace(period.key, entries_.size());
  if (created) {
    IncomeData entry;
    entry.device_id = device_id_;
    entry.script_name = script_name_;
    entry.period = std::move(period);
    entry.device_name = device_name;
    entry.display_caption = display_caption;
    entry.latest = time;
    entries_.push_back(std::move(entry));
  }
  IncomeData& e = entries_[it->second];
  // The first row sets `initial` and `final`; a flag rather than a mark value, since every 32-bit
  // coin value, the largest and smallest included, can be a real report.
  bool first = e.record_analyze == 0;
  bool later = first || time > e.latest;

  if (first) e.balance.initial = cash;
  if (later) e.balance.final = cash;
  if (cash > previous_cash_) e.balance.period_increase += cash - previous_cash_;
  if (cash < previous_cash_) e.balance.period_decrease += previous_cash_ - cash;
  e.balance.increase = e.balance.final - e.balance.initial;

  if (first) e.coin.initial = coin;
  if (later) e.coin.final = coin;
  if (coin > previous_coin_) e.coin.period_increase = wrapping_add(e.coin.period_increase, wrapping_sub(coin, previous_coin_));
  if (coin < previous_coin_) e.coin.period_decrease = wrapping_add(e.coin.period_decrease, wrapping_sub(previous_coin_, coin));
  e.coin.increase = wrapping_sub(e.coin.final, e.coin.initial);

  e.latest = time;
  e.record_analyze = wrapping_add(e.record_analyze, 1);
  previous_cash_ = cash;
  previous_coin_ = coin;
}

void sort_items(std::vector<IncomeData>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const IncomeData& a, const IncomeData& b) { return a.period.start > b.period.start; });
}

}  // namespace brisvane::http_server_units::report
