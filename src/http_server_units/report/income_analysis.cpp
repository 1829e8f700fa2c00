#include "http_server_units/report/income_analysis.h"

#include "http_server_units/report/report_cores.h"
#include "logs/logs.h"
#include "mysql_process/row_mapping.h"
#include "pub_func/pub_func.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace brisvane::http_server_units::report {

namespace {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

auto log() { return logs::get(LOG_TARGET); }

// Rows of one pair are read in pages of this many, so a long history is never held at once.
constexpr std::int64_t ROWS_PAGE = 2000;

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

nlohmann::json figures_json(const Figures<double>& f) {
  return {{"final", f.final},
          {"increase", f.increase},
          {"initial", f.initial},
          {"period_decrease", f.period_decrease},
          {"period_increase", f.period_increase}};
}
nlohmann::json figures_json(const Figures<std::int32_t>& f) {
  return {{"final", f.final},
          {"increase", f.increase},
          {"initial", f.initial},
          {"period_decrease", f.period_decrease},
          {"period_increase", f.period_increase}};
}

struct Pair {
  std::string device_id;
  std::string script_name;
};

struct Baseline {
  double cash;
  std::int32_t coin;
};

struct HistoryRow {
  std::int64_t id;
  double cash;
  std::int32_t coin;
  Time create_time;
  std::optional<std::string> device_name;
  std::optional<std::string> display_caption;
};

http_server::CoreReply failure(const std::string& msg) {
  return http_server::CoreReply::failure(nlohmann::json{{"data", nullptr}, {"msg", msg}, {"ret", -1}});
}

std::string pairs_text(const std::vector<Pair>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(\"" + logs::esc(pairs[i].device_id) + "\", \"" + logs::esc(pairs[i].script_name) + "\")";
  }
  return out + "]";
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

nlohmann::json income_item_json(const IncomeData& item) {
  return {{"balance", figures_json(item.balance)},
          {"coin", figures_json(item.coin)},
          {"deviceName", item.device_name.value_or("")},
          {"device_id", item.device_id},
          {"displayCaption", item.display_caption.value_or("")},
          {"period", item.period.key},
          {"period_end", item.period.end},
          {"period_start", item.period.start},
          {"record_analyze", item.record_analyze},
          {"script_name", item.script_name}};
}

void sort_items(std::vector<IncomeData>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const IncomeData& a, const IncomeData& b) { return a.period.start > b.period.start; });
}

net::awaitable<http_server::CoreReply> get_report_income_analysis_core(DbPool pool, IncomeAnalysisQuery q) {
  if (!q.start_time) {
    log()->error("Missing startTime parameter");
    co_return failure("缺少开始时间参数");
  }
  if (!q.end_time) {
    log()->error("Missing endTime parameter");
    co_return failure("缺少结束时间参数");
  }
  const std::string start = pub_func::convert_east8_to_utc(*q.start_time);
  const std::string end = pub_func::convert_east8_to_utc(*q.end_time);
  const std::optional<PeriodKind> kind = q.time_type ? period_kind(*q.time_type) : std::nullopt;

  const std::string from =
      "\n        FROM report_income_history ri"
      "\n        JOIN phone_info pi ON ri.device_id = pi.deviceId"
      "\n        WHERE 1=1";
  std::string filters;
  db::Params filter_values;
  if (q.device_id) {
    filters += " AND device_id = ?";
    filter_values.emplace_back(*q.device_id);
  }
  if (q.script_name) {
    filters += " AND script_name = ?";
    filter_values.emplace_back(*q.script_name);
  }

  // Only pairs with rows in the range: a pair without any would add nothing but two statements.
  std::vector<Pair> pairs;
  std::optional<std::string> error;
  try {
    db::Params params = filter_values;
    params.emplace_back(start);
    params.emplace_back(end);
    auto result = co_await pool.query("\n        SELECT DISTINCT ri.device_id, ri.script_name" + from + filters +
                                          " AND ri.createTime >= ? AND ri.createTime <= ?",
                                      std::move(params));
    for (const auto& row : result.rows) pairs.push_back({row.get<std::string>(0), row.get<std::string>(1)});
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    log()->error("Failed to fetch distinct device-script pairs: {}", logs::esc(*error));
    co_return failure("获取设备脚本组合失败: " + *error);
  }
  log()->info("Found {} distinct device-script pairs: {}", pairs.size(), pairs_text(pairs));

  const std::string pair_filters = filters + " AND device_id = ? AND script_name = ?";
  std::vector<std::optional<Baseline>> baselines;
  baselines.reserve(pairs.size());
  for (const auto& pair : pairs) {
    std::optional<Baseline> baseline;
    std::string why = "no row returned";
    try {
      db::Params params = filter_values;
      params.emplace_back(pair.device_id);
      params.emplace_back(pair.script_name);
      params.emplace_back(start);
      const std::string sql = "\n        SELECT ri.cash, ri.coin" + from + pair_filters +
                              " AND ri.createTime < ? ORDER BY ri.createTime DESC, ri.id DESC LIMIT 1";
      auto result = co_await pool.query(sql, std::move(params));
      if (!result.rows.empty()) baseline = db::row_as<Baseline>(result.rows.front(), sql);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (baseline) {
      log()->info("Found history data for device {}: cash={}, coin={}", logs::esc(pair.device_id), baseline->cash,
                  baseline->coin);
    } else {
      log()->info("No history data found for device {}'s script {}: {}", logs::esc(pair.device_id),
                  logs::esc(pair.script_name), logs::esc(why));
    }
    baselines.push_back(baseline);
  }

  const std::string rows_sql = "\n        SELECT ri.id, ri.cash, ri.coin, ri.createTime, pi.deviceName, "
                               "pi.displayCaption" + from + pair_filters +
                               " AND ri.createTime >= ? AND ri.createTime <= ?";
  const std::string order = " ORDER BY device_id ASC, ri.createTime ASC, ri.id ASC LIMIT ?";
  std::vector<IncomeData> items;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const Pair& pair = pairs[p];
    log()->debug("Querying income data for device {}", logs::esc(pair.device_id));
    std::optional<PairAnalysis> analysis;
    if (kind) {
      analysis.emplace(pair.device_id, pair.script_name, *kind, baselines[p] ? baselines[p]->cash : 0.0,
                       baselines[p] ? baselines[p]->coin : 0);
    }
    // Pages continue after the last row read: (createTime, id) ascending.
    std::optional<std::pair<std::string, std::int64_t>> after;
    bool invalid_type = false;
    try {
      while (true) {
        db::Params params = filter_values;
        params.emplace_back(pair.device_id);
        params.emplace_back(pair.script_name);
        params.emplace_back(start);
        params.emplace_back(end);
        std::string sql = rows_sql;
        if (after) {
          sql += " AND (ri.createTime > ? OR (ri.createTime = ? AND ri.id > ?))";
          params.emplace_back(after->first);
          params.emplace_back(after->first);
          params.emplace_back(after->second);
        }
        sql += order;
        params.emplace_back(ROWS_PAGE);
        auto result = co_await pool.query(sql, std::move(params));
        for (const auto& cells : result.rows) {
          auto row = db::row_as<HistoryRow>(cells, sql);
          if (!analysis) {
            invalid_type = true;
            break;
          }
          analysis->add(row.cash, row.coin, row.create_time, row.device_name, row.display_caption);
        }
        if (invalid_type || static_cast<std::int64_t>(result.rows.size()) < ROWS_PAGE) break;
        const auto& last = result.rows.back();
        after.emplace(last.get<std::string>(3), last.get<std::int64_t>(0));
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (invalid_type) {
      log()->error("Invalid timeType parameter");
      co_return failure("无效的时间阶段类型参数");
    }
    if (error) {
      log()->error("Failed to query income data for device {}: {}", logs::esc(pair.device_id), logs::esc(*error));
      error.reset();
      continue;
    }
    if (analysis) {
      auto entries = analysis->take();
      std::move(entries.begin(), entries.end(), std::back_inserter(items));
    }
  }

  sort_items(items);
  auto records = nlohmann::json::array();
  for (const auto& item : items) records.push_back(income_item_json(item));
  nlohmann::json data{{"recordCount", items.size()},
                      {"records", std::move(records)},
                      {"timeType", q.time_type ? nlohmann::json(*q.time_type) : nlohmann::json(nullptr)}};
  co_return http_server::CoreReply::success(
      nlohmann::json{{"data", std::move(data)}, {"msg", "分析成功"}, {"ret", 0}});
}

}  // namespace brisvane::http_server_units::report
