#include "http_server_units/schedule/schedule_handlers.h"

#include "http_server_units/schedule/auto_scheduling.h"
#include "http_server_units/schedule/schedule_cores.h"
#include "server_core/reply.h"
#include "web/extract.h"

namespace brisvane::http_server_units::schedule {

namespace {

// TaskSchedulerResponse {ret, msg[, data]}: 200 for a success value, 500 for a failure value.
web::Response scheduler_response(const http_server::CoreReply& r, bool with_data) {
  const nlohmann::json* data = with_data && r.value.contains("data") ? &r.value["data"] : nullptr;
  return http_server::typed_core_response(r, web::Status::internal_server_error, data);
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
  // A success is the whole value; a failure is the typed record carrying the whole value as its data.
  if (r.ok) co_return http_server::core_response(r, web::Status::internal_server_error);
  co_return http_server::typed_core_response(r, web::Status::internal_server_error, &r.value);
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
