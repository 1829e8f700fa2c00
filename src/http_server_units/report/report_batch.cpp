#include "http_server_units/report/report_batch.h"

#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/insert_once.h"
#include "http_server_units/report/store_errors.h"
#include "http_server_units/report/store_tables.h"
#include "http_server_units/report/store_values.h"

namespace brisvane::http_server_units::report {

namespace {

using impl::store_log;

std::string report_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO report_records (device_id, user_token, script_name, serial, report_type, description, content) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

std::string rows_text(const std::vector<ReportRow>& rows) {
  std::string text;
  for (const auto& r : rows) {
    if (!text.empty()) text += "; ";
    text += store_identity_text(r.device_id, r.script_name, r.serial);
  }
  return text;
}

void log_failed(const std::string& failure) { store_log()->error("保存报告记录失败: {}", logs::esc(failure)); }

net::awaitable<std::optional<std::string>> insert_batch(const db::DbPool& pool, std::vector<ReportRow> rows,
                                                        StoreDeadline& deadline);

// Each row in a statement of its own, with its own outcome; once one fails because the server could
// not be reached, the others fail with it at once. The failure text then.
net::awaitable<std::optional<std::string>> insert_each(const db::DbPool& pool, std::vector<ReportRow> rows,
                                                       StoreDeadline& deadline) {
  std::optional<std::string> unreachable;
  for (auto& r : rows) {
    if (unreachable) {
      log_failed(*unreachable);
      continue;
    }
    std::vector<ReportRow> one{std::move(r)};
    unreachable = co_await insert_batch(pool, std::move(one), deadline);
  }
  co_return unreachable;
}

// The rows (in one statement where the table has transactions), each outcome logged: the failure text
// when the server could not be reached.
net::awaitable<std::optional<std::string>> insert_batch(const db::DbPool& pool, std::vector<ReportRow> rows,
                                                        StoreDeadline& deadline) {
  if (rows.size() > 1) {
    const auto tables = co_await store_tables(pool);
    if (!tables->of("report_records").transactional) co_return co_await insert_each(pool, std::move(rows), deadline);
  }
  std::optional<std::string> failure;
  bool unknown = false;
  bool row_by_row = false;
  bool unreachable = false;
  try {
    db::Params params;
    params.reserve(rows.size() * 7);
    for (const auto& r : rows) {
      params.insert(params.end(), {r.device_id, text_or_null(r.user_token), text_or_null(r.script_name), r.serial,
                                   r.report_type, text_or_null(r.description), r.content});
    }
    const ReportRow& first = rows.front();
    RowIdentity identity{{"device_id", "user_token", "script_name", "serial", "report_type", "description"},
                         {first.device_id, text_or_null(first.user_token), text_or_null(first.script_name),
                          first.serial, first.report_type, text_or_null(first.description)}};
    const std::string sql = report_insert_sql(rows.size());
    co_await insert_once(pool, "report_records", sql, params, std::move(identity), "保存报告记录", deadline);
  } catch (const OutcomeUnknown& e) {
    failure = e.what();
    unknown = true;
  } catch (const db::DbError& e) {
    failure = e.what();
    row_by_row = rows.size() > 1 && is_value_refusal(e);
    unreachable = is_unreachable(e);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    for (const auto& r : rows) {
      store_log()->info("成功保存报告记录: device_id={}, serial={}", logs::esc(r.device_id), logs::esc(r.serial));
    }
    co_return std::nullopt;
  }
  if (unknown) {
    store_log()->error("保存报告记录结果未知（可能已保存，不再重试）: {}; {}", logs::esc(*failure), rows_text(rows));
    co_return std::nullopt;
  }
  if (row_by_row) co_return co_await insert_each(pool, std::move(rows), deadline);
  for (std::size_t i = 0; i < rows.size(); ++i) log_failed(*failure);
  if (unreachable) co_return failure;
  co_return std::nullopt;
}

}  // namespace

net::awaitable<void> insert_reports(db::DbPool pool, std::vector<ReportRow> rows, std::optional<RetryPacing> pacing) {
  StoreDeadline deadline = StoreDeadline::for_pool(pool, pacing);
  (void)co_await insert_batch(pool, std::move(rows), deadline);
}

}  // namespace brisvane::http_server_units::report
