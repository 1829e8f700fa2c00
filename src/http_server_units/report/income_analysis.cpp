#include "http_server_units/report/income_analysis.h"

#include "http_server_units/report/report_cores.h"
#include "logs/logs.h"
#include "mysql_process/row_mapping.h"
#include "pub_func/pub_func.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace brisvane::http_server_units::report {

namespace {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

auto log() { return logs::get(LOG_TARGET); }

// Rows of one pair are read in pages of this many, so a long history is never held at once.
constexpr std::int64_t ROWS_PAGE = 2000;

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

// What every statement of one analysis shares: the range, the joined tables and the optional device
// and script filters with their values.
struct Selection {
  std::string start;  // UTC
  std::string end;
  std::string from =
      "\n        FROM report_income_history ri"
      "\n        JOIN phone_info pi ON ri.device_id = pi.deviceId"
      "\n        WHERE 1=1";
  std::string filters;
  db::Params filter_values;

  // The filters narrowed to one pair, and their values.
  std::string pair_filters() const { return filters + " AND device_id = ? AND script_name = ?"; }
  db::Params pair_values(const Pair& pair) const {
    db::Params params = filter_values;
    params.emplace_back(pair.device_id);
    params.emplace_back(pair.script_name);
    return params;
  }
};

Selection selection_of(const IncomeAnalysisQuery& q) {
  Selection s;
  s.start = pub_func::convert_east8_to_utc(*q.start_time);
  s.end = pub_func::convert_east8_to_utc(*q.end_time);
  if (q.device_id) {
    s.filters += " AND device_id = ?";
    s.filter_values.emplace_back(*q.device_id);
  }
  if (q.script_name) {
    s.filters += " AND script_name = ?";
    s.filter_values.emplace_back(*q.script_name);
  }
  return s;
}

struct PairsRead {
  std::vector<Pair> pairs;
  std::optional<std::string> error;
};

// Only pairs with rows in the range: a pair without any would add nothing but two statements.
net::awaitable<PairsRead> read_pairs(DbPool& pool, const Selection& s) {
  PairsRead out;
  try {
    db::Params params = s.filter_values;
    params.emplace_back(s.start);
    params.emplace_back(s.end);
    auto result = co_await pool.query("\n        SELECT DISTINCT ri.device_id, ri.script_name" + s.from + s.filters +
                                          " AND ri.createTime >= ? AND ri.createTime <= ?",
                                      std::move(params));
    for (const auto& row : result.rows) out.pairs.push_back({row.get<std::string>(0), row.get<std::string>(1)});
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

// The pair's last report before the range; nullopt (logged) when there is none or it cannot be read.
net::awaitable<std::optional<Baseline>> read_baseline(DbPool& pool, const Selection& s, const Pair& pair) {
  std::optional<Baseline> baseline;
  std::string why = "no row returned";
  try {
    db::Params params = s.pair_values(pair);
    params.emplace_back(s.start);
    const std::string sql = "\n        SELECT ri.cash, ri.coin" + s.from + s.pair_filters() +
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
  co_return baseline;
}

struct PairItems {
  std::vector<IncomeData> items;
  bool invalid_type = false;  // the pair has rows, but no period kind was given
  std::optional<std::string> error;
};

// The pair's rows in the range, read page by page and bucketed into periods of `kind`.
net::awaitable<PairItems> read_pair_items(DbPool& pool, const Selection& s, const Pair& pair,
                                          const std::optional<Baseline>& baseline, std::optional<PeriodKind> kind) {
  PairItems out;
  std::optional<PairAnalysis> analysis;
  if (kind) {
    analysis.emplace(pair.device_id, pair.script_name, *kind, baseline ? baseline->cash : 0.0,
                     baseline ? baseline->coin : 0);
  }
  const std::string rows_sql = "\n        SELECT ri.id, ri.cash, ri.coin, ri.createTime, pi.deviceName, "
                               "pi.displayCaption" + s.from + s.pair_filters() +
                               " AND ri.createTime >= ? AND ri.createTime <= ?";
  const std::string order = " ORDER BY device_id ASC, ri.createTime ASC, ri.id ASC LIMIT ?";
  // Pages continue after the last row read: (createTime, id) ascending.
  std::optional<std::pair<std::string, std::int64_t>> after;
  try {
    while (true) {
      db::Params params = s.pair_values(pair);
      params.emplace_back(s.start);
      params.emplace_back(s.end);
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
          out.invalid_type = true;
          break;
        }
        analysis->add(row.cash, row.coin, row.create_time, row.device_name, row.display_caption);
      }
      if (out.invalid_type || static_cast<std::int64_t>(result.rows.size()) < ROWS_PAGE) break;
      const auto& last = result.rows.back();
      after.emplace(last.get<std::string>(3), last.get<std::int64_t>(0));
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  if (analysis && !out.invalid_type && !out.error) out.items = analysis->take();
  co_return out;
}

http_server::CoreReply income_reply(std::vector<IncomeData> items, const std::optional<std::string>& time_type) {
  sort_items(items);
  auto records = nlohmann::json::array();
  for (const auto& item : items) records.push_back(income_item_json(item));
  nlohmann::json data{{"recordCount", items.size()},
                      {"records", std::move(records)},
                      {"timeType", time_type ? nlohmann::json(*time_type) : nlohmann::json(nullptr)}};
  return http_server::CoreReply::success(nlohmann::json{{"data", std::move(data)}, {"msg", "分析成功"}, {"ret", 0}});
}

}  // namespace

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

net::awaitable<http_server::CoreReply> get_report_income_analysis_core(DbPool pool, IncomeAnalysisQuery q) {
  if (!q.start_time) {
    log()->error("Missing startTime parameter");
    co_return failure("缺少开始时间参数");
  }
  if (!q.end_time) {
    log()->error("Missing endTime parameter");
    co_return failure("缺少结束时间参数");
  }
  const Selection selection = selection_of(q);
  const std::optional<PeriodKind> kind = q.time_type ? period_kind(*q.time_type) : std::nullopt;

  PairsRead read = co_await read_pairs(pool, selection);
  if (read.error) {
    log()->error("Failed to fetch distinct device-script pairs: {}", logs::esc(*read.error));
    co_return failure("获取设备脚本组合失败: " + *read.error);
  }
  const std::vector<Pair>& pairs = read.pairs;
  log()->info("Found {} distinct device-script pairs: {}", pairs.size(), pairs_text(pairs));

  std::vector<std::optional<Baseline>> baselines;
  baselines.reserve(pairs.size());
  for (const auto& pair : pairs) {
    auto baseline = co_await read_baseline(pool, selection, pair);
    baselines.push_back(baseline);
  }

  std::vector<IncomeData> items;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    log()->debug("Querying income data for device {}", logs::esc(pairs[p].device_id));
    PairItems pair_items = co_await read_pair_items(pool, selection, pairs[p], baselines[p], kind);
    if (pair_items.invalid_type) {
      log()->error("Invalid timeType parameter");
      co_return failure("无效的时间阶段类型参数");
    }
    if (pair_items.error) {
      log()->error("Failed to query income data for device {}: {}", logs::esc(pairs[p].device_id),
                   logs::esc(*pair_items.error));
      continue;
    }
    std::move(pair_items.items.begin(), pair_items.items.end(), std::back_inserter(items));
  }
  co_return income_reply(std::move(items), q.time_type);
}

}  // namespace brisvane::http_server_units::report
