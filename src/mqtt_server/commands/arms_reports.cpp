// Arms of the report queries. Every parameter comes from `extra` and none is required.
#include "mqtt_server/commands/arm_support.h"
#include "mqtt_server/commands/arms.h"

#include "http_server_units/report/income_analysis.h"
#include "http_server_units/report/report_cores.h"

#include <algorithm>

namespace brisvane::mqtt_server::arms {

namespace report = http_server_units::report;

namespace {

// An `extra` value counts only when its JSON kind matches; a flag is set only by true.
struct ExtraReader {
  const MqttMessage& msg;

  void operator()(std::string_view key, std::optional<std::string>& out) const {
    out = text_param(msg, ParamSource::extra, key);
  }
  void operator()(std::string_view key, std::optional<std::int32_t>& out) const {
    out = int_param(msg, ParamSource::extra, key);
  }
  void operator()(std::string_view key, std::optional<double>& out) const {
    out = number_param(msg, ParamSource::extra, key);
  }
  void operator()(std::string_view key, std::int32_t& out) const {
    if (auto value = int_param(msg, ParamSource::extra, key)) out = *value;
  }
  void operator()(std::string_view key, bool& out) const { out = flag_param(msg, ParamSource::extra, key) == true; }
};

// A reply never holds more than a packet of the link, so a page is never read larger than this.
template <class Q>
Q capped(Q q) {
  q.page_size = std::min(q.page_size, MQTT_PAGE_SIZE_LIMIT);
  return q;
}

report::TypedReportQuery typed_query(const MqttMessage& msg, std::string_view type_key) {
  report::TypedReportQuery q;
  report::describe_fields(q, type_key, ExtraReader{msg});
  return capped(std::move(q));
}

template <class Q>
Q query_of(const MqttMessage& msg) {
  Q q;
  report::describe_fields(q, ExtraReader{msg});
  return q;
}

}  // namespace

net::awaitable<ArmResult> get_report_records(const MqttMessage& msg, const CommandContext& ctx) {
  auto q = typed_query(msg, "reportType");
  auto reply = co_await report::get_report_records_core(ctx.pool, std::move(q));
  co_return answer(msg, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_statistics(const MqttMessage& msg, const CommandContext& ctx) {
  auto q = typed_query(msg, "statisticType");
  auto reply = co_await report::get_report_statistics_core(ctx.pool, std::move(q));
  co_return answer(msg, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_income(const MqttMessage& msg, const CommandContext& ctx) {
  auto q = capped(query_of<report::IncomeQuery>(msg));
  auto reply = co_await report::get_report_income_core(ctx.pool, std::move(q));
  co_return answer(msg, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_cash(const MqttMessage& msg, const CommandContext& ctx) {
  auto q = capped(query_of<report::CashQuery>(msg));
  auto reply = co_await report::get_report_cash_core(ctx.pool, std::move(q));
  co_return answer(msg, reply, FailureData::failure_object);
}

net::awaitable<ArmResult> get_report_income_analysis(const MqttMessage& msg, const CommandContext& ctx) {
  auto q = query_of<report::IncomeAnalysisQuery>(msg);
  auto reply = co_await report::get_report_income_analysis_core(ctx.pool, std::move(q));
  co_return answer(msg, reply, FailureData::failure_object);
}

}  // namespace brisvane::mqtt_server::arms
