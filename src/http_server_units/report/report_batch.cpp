#include "http_server_units/report/report_batch.h"

#include "http_server_units/report/impl/store_try.h"
#include "http_server_units/report/insert_once.h"
#include "http_server_units/report/store_tables.h"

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

// Each row in a statement of its own, with its own outcome.
net::awaitable<void> insert_each(db::DbPool pool, std::vector<ReportRow> rows, std::optional<RetryPacing> pacing) {
  for (auto& r : rows) {
    std::vector<ReportRow> one{std::move(r)};
    co_await insert_reports(pool, std::move(one), pacing);
  }
}

}  // namespace

net::awaitable<void> insert_reports(db::DbPool pool, std::vector<ReportRow> rows, std::optional<RetryPacing> pacing) {
  if (rows.size() > 1) {
    const auto tables = co_await store_tables(pool);
    if (!tables->of("report_records").transactional) {
      co_await insert_each(std::move(pool), std::move(rows), pacing);
      co_return;
    }
  }
  std::optional<std::string> failure;
  bool unknown = false;
  bool row_by_row = false;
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
    co_await insert_once(pool, "report_records", sql, params, std::move(identity), "保存报告记录", pacing);
  } catch (const OutcomeUnknown& e) {
    failure = e.what();
    unknown = true;
  } catch (const db::DbError& e) {
    failure = e.what();
    row_by_row = rows.size() > 1 && is_refusal(e);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    for (const auto& r : rows) {
      store_log()->info("成功保存报告记录: device_id={}, serial={}", logs::esc(r.device_id), logs::esc(r.serial));
    }
    co_return;
  }
  if (unknown) {
    store_log()->error("保存报告记录结果未知（可能已保存，不再重试）: {}; {}", logs::esc(*failure), rows_text(rows));
    co_return;
  }
  if (row_by_row) {
    co_await insert_each(std::move(pool), std::move(rows), pacing);
    co_return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) store_log()->error("保存报告记录失败: {}", logs::esc(*failure));
}

}  // namespace brisvane::http_server_units::report
