// Arms of the report queries. Every parameter comes from `extra` and none is required.
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/arms.h"

#include "http_server_units/report/income_analysis.h"
#include "http_server_units/report/report_cores.h"

#include <algorithm>

namespace brisvane::mqtt_server::arms {

namespace report = http_server_units::report;

namespace {

std::optional<std::string> text(const MqttMessage& msg, std::string_view key) {
  return text_param(msg, ParamSource::extra, key);
}
std::optional<double> number(const MqttMessage& msg, std::string_view key) {
  return number_param(msg, ParamSource::extra, key);
}

// A reply never holds more than a packet of the link, so a page is never read larger than this.
std::int32_t page_size_of(const MqttMessage& msg) {
  return std::min(int_param(msg, ParamSource::extra, "pageSize").value_or(10), MQTT_PAGE_SIZE_LIMIT);
}
std::int32_t page_num_of(const MqttMessage& msg) { return int_param(msg, ParamSource::extra, "pageNum").value_or(1); }
bool with_detail(const MqttMessage& msg) { return flag_param(msg, ParamSource::extra, "withDetail") == true; }

}  // namespace

net::awaitable<ArmResult> get_report_records(const MqttMessage& msg, const CommandContext& ctx) {
  report::RecordsQuery q{text(msg, "deviceId"), text(msg, "scriptName"), text(msg, "reportType"),
                         text(msg, "startTime"), text(msg, "endTime"),    text(msg, "contentKeyword"),
                         page_size_of(msg),      page_num_of(msg)};
  auto reply = co_await report::get_report_records_core(ctx.pool, std::move(q));
  co_return answer(msg, ctx, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_statistics(const MqttMessage& msg, const CommandContext& ctx) {
  report::StatisticsQuery q{text(msg, "deviceId"),  text(msg, "scriptName"), text(msg, "statisticType"),
                            text(msg, "startTime"), text(msg, "endTime"),    text(msg, "contentKeyword"),
                            page_size_of(msg),      page_num_of(msg)};
  auto reply = co_await report::get_report_statistics_core(ctx.pool, std::move(q));
  co_return answer(msg, ctx, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_income(const MqttMessage& msg, const CommandContext& ctx) {
  report::IncomeQuery q;
  q.device_id = text(msg, "deviceId");
  q.script_name = text(msg, "scriptName");
  q.income_type = text(msg, "incomeType");
  q.start_time = text(msg, "startTime");
  q.end_time = text(msg, "endTime");
  q.page_size = page_size_of(msg);
  q.page_num = page_num_of(msg);
  q.coin = int_param(msg, ParamSource::extra, "coin");
  q.coin_ge = int_param(msg, ParamSource::extra, "coin_ge");
  q.coin_le = int_param(msg, ParamSource::extra, "coin_le");
  q.cash = number(msg, "cash");
  q.cash_ge = number(msg, "cash_ge");
  q.cash_le = number(msg, "cash_le");
  q.with_detail = with_detail(msg);
  auto reply = co_await report::get_report_income_core(ctx.pool, std::move(q));
  co_return answer(msg, ctx, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_cash(const MqttMessage& msg, const CommandContext& ctx) {
  report::CashQuery q;
  q.device_id = text(msg, "deviceId");
  q.script_name = text(msg, "scriptName");
  q.origin = text(msg, "origin");
  q.start_time = text(msg, "startTime");
  q.end_time = text(msg, "endTime");
  q.time = text(msg, "time");
  q.time_ge = text(msg, "time_ge");
  q.time_le = text(msg, "time_le");
  q.time_like = text(msg, "time_like");
  q.change = number(msg, "change");
  q.change_ge = number(msg, "change_ge");
  q.change_le = number(msg, "change_le");
  q.balance = number(msg, "balance");
  q.balance_ge = number(msg, "balance_ge");
  q.balance_le = number(msg, "balance_le");
  q.with_detail = with_detail(msg);
  q.page_size = page_size_of(msg);
  q.page_num = page_num_of(msg);
  auto reply = co_await report::get_report_cash_core(ctx.pool, std::move(q));
  co_return answer(msg, ctx, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_income_analysis(const MqttMessage& msg, const CommandContext& ctx) {
  report::IncomeAnalysisQuery q{text(msg, "deviceId"), text(msg, "scriptName"), text(msg, "timeType"),
                                text(msg, "startTime"), text(msg, "endTime")};
  auto reply = co_await report::get_report_income_analysis_core(ctx.pool, std::move(q));
  co_return answer(msg, ctx, reply, FailureData::failure_object);
}

}  // namespace brisvane::mqtt_server::arms
