#include "http_server_units/report/report_cores.h"

#include "http_server_units/user/user_core.h"
#include "logs/logs.h"
#include "pub_func/pub_func.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::http_server_units::report {

namespace {

auto log() { return logs::get(LOG_TARGET); }

// One page statement and one count statement built side by side from the same conditions; the
// values are bound, never written into the text.
struct Statements {
  std::string page;
  std::string count;
  db::Params params;

  void add(std::string_view condition, std::string value) {
    page += condition;
    count += condition;
    params.emplace_back(std::move(value));
  }
  void text(std::string_view condition, const std::optional<std::string>& value) {
    if (value) add(condition, *value);
  }
  void time(std::string_view condition, const std::optional<std::string>& value) {
    if (value) add(condition, pub_func::convert_east8_to_utc(*value));
  }
  void like(std::string_view condition, const std::optional<std::string>& value) {
    if (value) add(condition, "%" + *value + "%");
  }
  void integer(std::string_view condition, const std::optional<std::int32_t>& value) {
    if (value) add(condition, std::to_string(*value));
  }
  // Not-finite values add nothing: the database would compare "inf" or "NaN" as 0.
  void number(std::string_view condition, const std::optional<double>& value) {
    if (value && std::isfinite(*value)) add(condition, two_decimals_text(*value));
  }
};

struct QueryTexts {
  std::string_view count_log;
  std::string_view count_msg;
  std::string_view page_log;
  std::string_view page_msg;
};

struct PageRun {
  std::optional<std::string> failure;  // the Chinese failure text with the error
  std::int64_t total = 0;
  double summary = 0;  // the count statement's second column, when it has one
  db::QueryResult page;
};

// Deep pages read only ids in the inner statement (an index scan), then the columns of the rows of the
// page: "head (inner page statement) tail".
struct Outer {
  std::string head;
  std::string tail;
};

// The count statement, then (when it succeeded) the page statement with the page size and the
// 64-bit offset appended as texts.
net::awaitable<PageRun> run_page(DbPool pool, Statements st, std::string_view order, std::int32_t page_size,
                                 std::int32_t page_num, QueryTexts texts, Outer outer) {
  PageRun run;
  std::optional<std::string> error;
  try {
    auto counted = co_await pool.query(st.count, st.params);
    if (counted.rows.empty()) throw db::DbError(db::DbErrorKind::Mapping, 0, "the count statement returned no row");
    const auto& row = counted.rows.front();
    run.total = row.get<std::int64_t>(0);
    if (row.size() > 1) run.summary = row.opt<double>(1).value_or(0.0);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    log()->error("{}{}", texts.count_log, logs::esc(*error));
    run.failure = std::string(texts.count_msg) + *error;
    co_return run;
  }
  db::Params params = std::move(st.params);
  params.emplace_back(std::to_string(page_size));
  params.emplace_back(std::to_string(user::page_offset(page_size, page_num)));
  try {
    run.page = co_await pool.query(outer.head + st.page + std::string(order) + outer.tail, std::move(params));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    log()->error("{}{}", texts.page_log, logs::esc(*error));
    run.failure = std::string(texts.page_msg) + *error;
  }
  co_return run;
}

nlohmann::json page_object(nlohmann::json records, const PageRun& run, std::int32_t page_size,
                           std::int32_t page_num) {
  return nlohmann::json{{"pageNum", page_num},
                        {"pageSize", page_size},
                        {"records", std::move(records)},
                        {"total", run.total},
                        {"totalPages", user::total_pages(run.total, page_size)}};
}

nlohmann::json found(nlohmann::json data, std::string_view msg) {
  return nlohmann::json{{"data", std::move(data)}, {"msg", msg}, {"ret", 0}};
}

nlohmann::json failed(const std::string& msg) { return nlohmann::json{{"data", nullptr}, {"msg", msg}, {"ret", -1}}; }

// Cells by column name, so that a statement's column order is not part of the conversion. A cell
// that cannot be read as its type becomes null rather than failing the whole page.
class Cells {
 public:
  explicit Cells(const db::QueryResult& result) : names_(result.columns) {}

  std::optional<std::size_t> index(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return i;
    return std::nullopt;
  }
  static const std::optional<std::string>* raw(const db::Row& row, std::optional<std::size_t> i) {
    if (!i || *i >= row.size() || row.is_null(*i)) return nullptr;
    return &row.raw(*i);
  }
  static nlohmann::json text(const db::Row& row, std::optional<std::size_t> i) {
    const auto* cell = raw(row, i);
    return cell ? nlohmann::json(**cell) : nlohmann::json(nullptr);
  }
  static nlohmann::json masked(const db::Row& row, std::optional<std::size_t> i) {
    const auto* cell = raw(row, i);
    return cell ? nlohmann::json(logs::mask(**cell)) : nlohmann::json(nullptr);
  }
  template <class T>
  static nlohmann::json value(const db::Row& row, std::optional<std::size_t> i) {
    if (!raw(row, i)) return nullptr;
    try {
      return row.get<T>(*i);
    } catch (const db::DbError&) {
      return nullptr;
    }
  }
  static nlohmann::json time(const db::Row& row, std::optional<std::size_t> i) {
    const auto* cell = raw(row, i);
    if (!cell) return nullptr;
    auto parsed = db::parse_utc_time(**cell);
    return parsed ? nlohmann::json(east8_text(*parsed)) : nlohmann::json(nullptr);
  }
  // The stored JSON value itself; a text the parser refuses is answered as that text.
  static nlohmann::json json_value(const db::Row& row, std::optional<std::size_t> i) {
    const auto* cell = raw(row, i);
    if (!cell) return nullptr;
    auto parsed = nlohmann::json::parse(**cell, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(**cell) : parsed;
  }
  static nlohmann::json cents(const db::Row& row, std::optional<std::size_t> i) {
    auto v = value<double>(row, i);
    return v.is_number() ? nlohmann::json(round_cents(v.get<double>())) : v;
  }

 private:
  std::vector<std::string> names_;
};

void device_columns(nlohmann::json& out, const Cells& c, const db::Row& row) {
  out["deviceName"] = Cells::text(row, c.index("deviceName"));
  out["displayCaption"] = Cells::text(row, c.index("displayCaption"));
  out["ipAddress"] = Cells::text(row, c.index("ipAddress"));
}

}  // namespace

std::string east8_text(std::chrono::sys_time<std::chrono::microseconds> utc) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(utc) + std::chrono::hours(8));
}

std::string two_decimals_text(double value) { return fmt::format("{:.2f}", value); }

double round_cents(double value) { return std::round(value * 100.0) / 100.0; }

namespace {

// Records and statistics share their columns but the type; statistics add the device's columns.
nlohmann::json typed_rows_to_json(const db::QueryResult& result, std::string_view type_column,
                                  const char* type_key, bool with_device) {
  Cells c(result);
  auto id = c.index("id"), device = c.index("device_id"), token = c.index("user_token"),
       script = c.index("script_name"), serial = c.index("serial"), type = c.index(type_column),
       description = c.index("description"), content = c.index("content"), created = c.index("createTime"),
       modified = c.index("modifyTime");
  auto records = nlohmann::json::array();
  for (const auto& row : result.rows) {
    nlohmann::json out{{"content", Cells::json_value(row, content)},
                       {"createTime", Cells::time(row, created)},
                       {"description", Cells::text(row, description)},
                       {"deviceId", Cells::text(row, device)},
                       {"id", Cells::value<std::int64_t>(row, id)},
                       {"modifyTime", Cells::time(row, modified)},
                       {"scriptName", Cells::text(row, script)},
                       {"serial", Cells::text(row, serial)},
                       {type_key, Cells::text(row, type)},
                       {"userToken", Cells::masked(row, token)}};
    if (with_device) device_columns(out, c, row);
    records.push_back(std::move(out));
  }
  return records;
}

}  // namespace

nlohmann::json report_records_rows_to_json(const db::QueryResult& result) {
  return typed_rows_to_json(result, "report_type", "reportType", false);
}

nlohmann::json report_statistics_rows_to_json(const db::QueryResult& result) {
  return typed_rows_to_json(result, "statistic_type", "statisticType", true);
}

nlohmann::json report_income_rows_to_json(const db::QueryResult& result, bool with_detail) {
  Cells c(result);
  auto id = c.index("id"), device = c.index("device_id"), script = c.index("script_name"), coin = c.index("coin"),
       cash = c.index("cash"), created = c.index("createTime");
  // The history table has no modifyTime: a history record answers its createTime there.
  auto modified = with_detail ? created : c.index("modifyTime");
  auto records = nlohmann::json::array();
  for (const auto& row : result.rows) {
    nlohmann::json out{{"cash", Cells::value<double>(row, cash)},
                       {"coin", Cells::value<std::int64_t>(row, coin)},
                       {"createTime", Cells::time(row, created)},
                       {"deviceId", Cells::text(row, device)},
                       {"id", Cells::value<std::int64_t>(row, id)},
                       {"modifyTime", Cells::time(row, modified)},
                       {"scriptName", Cells::text(row, script)}};
    device_columns(out, c, row);
    records.push_back(std::move(out));
  }
  return records;
}

nlohmann::json report_cash_rows_to_json(const db::QueryResult& result) {
  Cells c(result);
  auto id = c.index("id"), device = c.index("device_id"), script = c.index("script_name"),
       change = c.index("change"), balance = c.index("balance"), origin = c.index("origin"),
       time = c.index("time"), created = c.index("createTime");
  auto records = nlohmann::json::array();
  for (const auto& row : result.rows) {
    nlohmann::json out{{"balance", Cells::value<double>(row, balance)},
                       {"change", Cells::cents(row, change)},
                       {"createTime", Cells::time(row, created)},
                       {"deviceId", Cells::text(row, device)},
                       {"id", Cells::value<std::int64_t>(row, id)},
                       {"origin", Cells::text(row, origin)},
                       {"reportTime", Cells::text(row, time)},
                       {"scriptName", Cells::text(row, script)}};
    device_columns(out, c, row);
    records.push_back(std::move(out));
  }
  return records;
}

net::awaitable<CoreReply> get_report_records_core(DbPool pool, RecordsQuery q) {
  Statements st{"SELECT id FROM report_records WHERE 1=1", "SELECT COUNT(*) as total FROM report_records WHERE 1=1", {}};
  st.text(" AND device_id = ?", q.device_id);
  st.text(" AND script_name = ?", q.script_name);
  st.text(" AND report_type = ?", q.type);
  st.time(" AND createTime >= ?", q.start_time);
  st.time(" AND createTime <= ?", q.end_time);
  st.like(" AND content LIKE ?", q.content_keyword);
  const QueryTexts texts{"Failed to count report records: ", "统计报告记录失败: ", "Failed to query report records: ",
                         "查询报告记录失败: "};
  Outer outer{"SELECT r.id, r.device_id, r.user_token, r.script_name, r.serial, r.report_type, r.description, "
              "r.content, r.createTime, r.modifyTime FROM report_records r JOIN (",
              ") page ON page.id = r.id ORDER BY r.createTime DESC, r.id DESC"};
  // Arguments built before the co_await: GCC 12 mishandles temporaries of braced lists inside it.
  auto run = co_await run_page(pool, std::move(st), " ORDER BY createTime DESC, id DESC LIMIT ? OFFSET ?",
                               q.page_size, q.page_num, texts, std::move(outer));
  if (run.failure) co_return CoreReply::failure(failed(*run.failure));
  co_return CoreReply::success(
      found(page_object(report_records_rows_to_json(run.page), run, q.page_size, q.page_num), "查询成功"));
}

net::awaitable<CoreReply> get_report_statistics_core(DbPool pool, StatisticsQuery q) {
  const std::string from =
      "\n    FROM report_statistics rs\n    JOIN phone_info pi ON rs.device_id = pi.deviceId \n    WHERE 1=1";
  Statements st{"\n    SELECT rs.id " + from, "\n    SELECT COUNT(*) as total " + from, {}};
  st.text(" AND device_id = ?", q.device_id);
  st.text(" AND script_name = ?", q.script_name);
  st.text(" AND statistic_type = ?", q.type);
  st.time(" AND rs.createTime >= ?", q.start_time);
  st.time(" AND rs.createTime <= ?", q.end_time);
  st.like(" AND content LIKE ?", q.content_keyword);
  const QueryTexts texts{"Failed to count report statistics: ", "统计报告失败: ",
                         "Failed to query report statistics: ", "查询报告统计失败: "};
  Outer outer{"SELECT s.id, s.device_id, s.user_token, s.script_name, s.serial, s.statistic_type, s.description, "
              "s.content, s.createTime, s.modifyTime, p.deviceName, p.displayCaption, p.ipAddress "
              "FROM report_statistics s JOIN (",
              ") page ON page.id = s.id JOIN phone_info p ON s.device_id = p.deviceId "
              "ORDER BY s.createTime DESC, s.id DESC"};
  auto run = co_await run_page(pool, std::move(st), " ORDER BY rs.createTime DESC, rs.id DESC LIMIT ? OFFSET ?",
                               q.page_size, q.page_num, texts, std::move(outer));
  if (run.failure) co_return CoreReply::failure(failed(*run.failure));
  co_return CoreReply::success(
      found(page_object(report_statistics_rows_to_json(run.page), run, q.page_size, q.page_num), "查询成功"));
}

net::awaitable<CoreReply> get_report_income_core(DbPool pool, IncomeQuery q) {
  const std::string table = q.with_detail ? "report_income_history" : "report_income";
  const std::string from = "\n    FROM " + table + " ri\n    JOIN phone_info pi ON ri.device_id = pi.deviceId \n    WHERE 1=1";
  Statements st{"\n    SELECT ri.id " + from, "\n    SELECT COUNT(*) as total " + from, {}};
  st.text(" AND device_id = ?", q.device_id);
  st.text(" AND script_name = ?", q.script_name);
  // The income tables have no income type: the value selects nothing and adds no condition.
  if (q.income_type) log()->debug("incomeType {} adds no condition", logs::esc(*q.income_type));
  st.time(" AND ri.createTime >= ?", q.start_time);
  st.time(" AND ri.createTime <= ?", q.end_time);
  st.integer(" AND coin = ?", q.coin);
  st.integer(" AND coin >= ?", q.coin_ge);
  st.integer(" AND coin <= ?", q.coin_le);
  st.number(" AND cash = ?", q.cash);
  st.number(" AND cash >= ?", q.cash_ge);
  st.number(" AND cash <= ?", q.cash_le);
  const QueryTexts texts{"Failed to count report income: ", "统计报告收入失败: ", "Failed to query report income: ",
                         "查询报告收入失败: "};
  Outer outer{"SELECT i.id, i.device_id, i.script_name, i.coin, i.cash, i.createTime, ", ""};
  if (!q.with_detail) outer.head += "i.modifyTime, ";
  outer.head += "p.deviceName, p.displayCaption, p.ipAddress FROM " + table + " i JOIN (";
  outer.tail = ") page ON page.id = i.id JOIN phone_info p ON i.device_id = p.deviceId "
               "ORDER BY i.createTime DESC, i.id DESC";
  auto run = co_await run_page(pool, std::move(st), " ORDER BY ri.createTime DESC, ri.id DESC LIMIT ? OFFSET ?",
                               q.page_size, q.page_num, texts, std::move(outer));
  // The income reply has no `data` on failure.
  if (run.failure) co_return CoreReply::failure(nlohmann::json{{"msg", *run.failure}, {"ret", -1}});
  co_return CoreReply::success(found(
      page_object(report_income_rows_to_json(run.page, q.with_detail), run, q.page_size, q.page_num), "查询成功"));
}

net::awaitable<CoreReply> get_report_cash_core(DbPool pool, CashQuery q) {
  const std::string from = "\nFROM report_cash_history ri\nJOIN phone_info pi ON ri.device_id = pi.deviceId\nWHERE 1=1";
  // Grouped: every column outside the GROUP BY is aggregated, so the statement also runs under
  // ONLY_FULL_GROUP_BY; the device columns are one value per device (phone_info.deviceId is unique).
  // Detail: the page's ids first, then their rows (see Outer).
  std::string page =
      q.with_detail
          ? "SELECT\nri.id" + from
          : "SELECT\nMIN(ri.id) as min_id, MAX(ri.id) as id,\nri.device_id, ri.script_name, ri.time, "
            "SUM(ri.`change`) as `change`,\nMIN(ri.balance) as min_balance, Max(ri.balance) as balance,\n"
            "'-' as origin, '-' as description,\nMin(ri.createTime) as min_createTime, Max(ri.createTime) as "
            "createTime,\nMAX(pi.deviceName) as deviceName, MAX(pi.displayCaption) as displayCaption, "
            "MAX(pi.ipAddress) as ipAddress" + from;
  Statements st{std::move(page), "SELECT\nCOUNT(*) as total,\nIfNULL(SUM(`change`), 0.00) as summary" + from, {}};
  st.text(" AND device_id = ?", q.device_id);
  st.text(" AND script_name = ?", q.script_name);
  st.text(" AND origin = ?", q.origin);
  st.text(" AND `time` = ?", q.time);
  st.text(" AND `time` >= ?", q.time_ge);
  st.text(" AND `time` <= ?", q.time_le);
  st.like(" AND `time` LIKE ?", q.time_like);
  st.time(" AND ri.createTime >= ?", q.start_time);
  st.time(" AND ri.createTime <= ?", q.end_time);
  st.number(" AND `change` = ?", q.change);
  st.number(" AND `change` >= ?", q.change_ge);
  st.number(" AND `change` <= ?", q.change_le);
  st.number(" AND balance = ?", q.balance);
  st.number(" AND balance >= ?", q.balance_ge);
  st.number(" AND balance <= ?", q.balance_le);
  // A group is ordered by its latest row, the createTime its record shows.
  std::string_view order = q.with_detail ? " ORDER BY ri.createTime DESC, ri.id DESC LIMIT ? OFFSET ?"
                                         : " GROUP BY ri.device_id, ri.script_name, ri.time"
                                           " ORDER BY MAX(ri.createTime) DESC, MAX(ri.id) DESC LIMIT ? OFFSET ?";
  const QueryTexts texts{"Failed to count report cash: ", "统计报告现金失败: ", "Failed to query report cash: ",
                         "查询报告现金失败: "};
  Outer outer;
  if (q.with_detail) {
    outer = {"SELECT c.id, c.device_id, c.script_name, c.time, c.change, c.balance, c.origin, c.description, "
             "c.createTime, p.deviceName, p.displayCaption, p.ipAddress FROM report_cash_history c JOIN (",
             ") page ON page.id = c.id JOIN phone_info p ON c.device_id = p.deviceId "
             "ORDER BY c.createTime DESC, c.id DESC"};
  }
  auto run = co_await run_page(pool, std::move(st), order, q.page_size, q.page_num, texts, std::move(outer));
  if (run.failure) co_return CoreReply::failure(failed(*run.failure));
  auto data = page_object(report_cash_rows_to_json(run.page), run, q.page_size, q.page_num);
  data["summary"] = round_cents(run.summary);
  co_return CoreReply::success(found(std::move(data), "查询成功"));
}

}  // namespace brisvane::http_server_units::report
