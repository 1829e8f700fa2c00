#include "http_server_units/schedule/schedule_handlers.h"

#include "http_server_units/schedule/auto_scheduling.h"
#include "http_server_units/schedule/schedule_cores.h"
#include "server_core/reply.h"
#include "web/extract.h"

namespace brisvane::http_server_units::schedule {

namespace {

// TaskSchedulerResponse {ret, msg[, data]}: 200 for a success value, 500 for a failure value.
web::Response scheduler_response(const http_server::CoreReply& r, bool with_data) {
  const auto& v = r.value;
  int ret = v.contains("ret") && v["ret"].is_number_integer() ? v["ret"].get<int>() : (r.ok ? 0 : -1);
  std::string msg = v.contains("msg") && v["msg"].is_string() ? v["msg"].get<std::string>() : std::string();
  std::optional<nlohmann::ordered_json> data;
  if (with_data && v.contains("data")) data = nlohmann::ordered_json(v["data"]);
  return http_server::json_response(r.ok ? web::Status::ok : web::Status::internal_server_error,
                                    http_server::typed_reply(ret, msg, std::move(data)));
}

}  // namespace

net::awaitable<web::Response> task_scheduler_start(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<TaskSchedulerRequest>(req);
  if (!body) co_return body.error_response();
  auto r = co_await task_scheduler_start_core(std::move(*body), app.db, app.tasks);
  co_return scheduler_response(r, false);
}

net::awaitable<web::Response> task_scheduler_stop(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<TaskSchedulerRequest>(req);
  if (!body) co_return body.error_response();
  auto r = co_await task_scheduler_stop_core(body->device_id, body->schedule_id, app.tasks);
  co_return scheduler_response(r, false);
}

net::awaitable<web::Response> task_scheduler_query(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<TaskSchedulerRequest>(req);
  if (!body) co_return body.error_response();
  auto r = co_await task_scheduler_query_core(body->device_id, body->schedule_id, app.tasks);
  co_return scheduler_response(r, true);
}

net::awaitable<web::Response> task_scheduler_auto_scheduling(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<TaskSchedulerAutoSchedulingRequest>(req);
  if (!body) co_return body.error_response();
  auto r = co_await task_scheduler_auto_scheduling_core(app.db, std::move(*body));
  if (r.ok) co_return http_server::json_response(web::Status::ok, r.value);
  const auto& v = r.value;
  int ret = v.contains("ret") && v["ret"].is_number_integer() ? v["ret"].get<int>() : -1;
  std::string msg = v.contains("msg") && v["msg"].is_string() ? v["msg"].get<std::string>() : std::string();
  co_return http_server::json_response(web::Status::internal_server_error,
                                       http_server::typed_reply(ret, msg, nlohmann::ordered_json(v)));
}

net::awaitable<web::Response> task_scheduler_cmd(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<TaskSchedulerCmdRequest>(req);
  if (!body) co_return body.error_response();
  auto& b = *body;
  auto r = co_await task_scheduler_cmd_core(app.db, app.tasks, b.device_id, b.script_name, b.request_type,
                                            b.stop_until, b.always_disable.value_or(false), b.comment);
  co_return scheduler_response(r, false);
}

}  // namespace brisvane::http_server_units::schedule
