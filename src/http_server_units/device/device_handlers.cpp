#include "http_server_units/device/device_handlers.h"

#include "http_server_units/device/device_scan.h"
#include "logs/logs.h"
#include "pub_vars/runtime.h"
#include "server_core/air_scripts.h"
#include "server_core/device_schedules.h"
#include "server_core/device_text.h"
#include "server_core/extract.h"
#include "server_core/reply.h"
#include "task_manager/task_manager.h"
#include "task_scheduler/test_run.h"
#include "web/extract.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace brisvane::http_server {

struct StartTestRequest {
  std::optional<std::string> device_id;
  std::optional<std::string> user_token;
  std::optional<std::string> script_name;
};
inline auto describe(web::RecordTag<StartTestRequest>) {
  return web::record<StartTestRequest>("StartTestRequest", web::field("deviceId", &StartTestRequest::device_id),
                                       web::field("userToken", &StartTestRequest::user_token),
                                       web::field("scriptName", &StartTestRequest::script_name));
}

struct StopTestRequest {
  std::string device_id;
};
inline auto describe(web::RecordTag<StopTestRequest>) {
  return web::record<StopTestRequest>("StopTestRequest", web::field("deviceId", &StopTestRequest::device_id));
}

struct DevicePropsRequest {
  std::string device_id;
  std::optional<std::string> schedule_id;
  nlohmann::json props;
};
inline auto describe(web::RecordTag<DevicePropsRequest>) {
  return web::record<DevicePropsRequest>("DevicePropsRequest",
                                         web::field("deviceId", &DevicePropsRequest::device_id),
                                         web::field("scheduleId", &DevicePropsRequest::schedule_id),
                                         web::field("props", &DevicePropsRequest::props));
}

struct DevicePropsDeleteRequest {
  std::string device_id;
  std::optional<std::string> schedule_id;
};
inline auto describe(web::RecordTag<DevicePropsDeleteRequest>) {
  return web::record<DevicePropsDeleteRequest>("DevicePropsDeleteRequest",
                                               web::field("deviceId", &DevicePropsDeleteRequest::device_id),
                                               web::field("scheduleId", &DevicePropsDeleteRequest::schedule_id));
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return logs::get("brisvane::http_server"); }

// The query as a map of texts: a key given twice keeps its last value.
std::map<std::string, std::string> query_map(const web::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.query) out[k] = v;
  return out;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

web::Response http_reply(const task_scheduler::HttpReply& reply) {
  return json_response(static_cast<web::Status>(reply.status), reply.body);
}

bool is_success(const nlohmann::json& value) {
  auto it = value.find("ret");
  return it != value.end() && it->is_number_integer() && it->get<long long>() == 0;
}

// DevicePropsResponse: ret, msg (no data).
web::Response props_reply(const nlohmann::json& value) {
  bool ok = is_success(value);
  int ret = ok ? 0 : -1;
  if (auto it = value.find("ret"); it != value.end() && it->is_number_integer()) ret = it->get<int>();
  std::string msg;
  if (auto it = value.find("msg"); it != value.end() && it->is_string()) msg = it->get<std::string>();
  return json_response(ok ? web::Status::ok : web::Status::internal_server_error, typed_reply(ret, msg));
}

}  // namespace

net::awaitable<web::Response> list_air_scripts(web::Request&, const AppState&) {
  auto reply = co_await run_blocking([] { return list_air_scripts_blocking(); });
  co_return json_response(static_cast<web::Status>(reply.status), reply.body);
}

net::awaitable<web::Response> get_device_tasks(web::Request&, const AppState& app) {
  co_return json_response(web::Status::ok, app.tasks->running_tasks_reply());
}

net::awaitable<web::Response> start_test_get(web::Request& req, const AppState& app) {
  auto q = query_map(req);
  auto device_id = lookup(q, "deviceId");
  auto script_name = lookup(q, "scriptName");
  logger()->info("Received GET start_test request with device_id: {}, script_name: {}", debug_optional(device_id),
                 debug_optional(script_name));
  auto reply = co_await task_scheduler::handle_start_test(std::move(device_id), std::move(script_name), std::nullopt,
                                                          app.tasks);
  co_return http_reply(reply);
}

net::awaitable<web::Response> start_test_post(web::Request& req, const AppState& app) {
  auto body = web::json_body<StartTestRequest>(req);
  if (!body) co_return body.error_response();
  logger()->info("Received POST start_test request with device_id: {}", debug_optional(body->device_id));
  auto reply = co_await task_scheduler::handle_start_test(std::move(body->device_id), std::move(body->script_name),
                                                          std::nullopt, app.tasks);
  co_return http_reply(reply);
}

net::awaitable<web::Response> stop_test_get(web::Request& req, const AppState& app) {
  auto device_id = lookup(query_map(req), "deviceId").value_or("");
  logger()->info("Received GET stop_test request with device_id: {}", debug_quoted(device_id));
  auto reply = co_await task_scheduler::handle_stop_test(std::move(device_id), app.tasks);
  co_return http_reply(reply);
}

net::awaitable<web::Response> stop_test_post(web::Request& req, const AppState& app) {
  auto body = web::json_body<StopTestRequest>(req);
  if (!body) co_return body.error_response();
  logger()->info("Received POST stop_test request with device_id: {}", debug_quoted(body->device_id));
  auto reply = co_await task_scheduler::handle_stop_test(std::move(body->device_id), app.tasks);
  co_return http_reply(reply);
}

net::awaitable<web::Response> handle_scan_devices(db::DbPool pool) {
  auto value = co_await scan_devices_core(std::move(pool));
  bool ok = value.contains("ret") && value["ret"] == 0;
  co_return json_response(ok ? web::Status::ok : web::Status::internal_server_error, value);
}

net::awaitable<web::Response> scan_devices_post(web::Request&, const AppState& app) {
  co_return co_await handle_scan_devices(app.db);
}

net::awaitable<web::Response> scan_devices_get(web::Request&, const AppState& app) {
  co_return co_await handle_scan_devices(app.db);
}

net::awaitable<web::Response> save_device_props(web::Request& req, const AppState& app) {
  auto body = web::json_body<DevicePropsRequest>(req);
  if (!body) co_return body.error_response();
  auto value = co_await save_device_schedules_core(app.db, std::move(body->device_id), std::move(body->schedule_id),
                                                   std::move(body->props));
  co_return props_reply(value);
}

net::awaitable<web::Response> delete_device_props(web::Request& req, const AppState& app) {
  auto body = web::json_body<DevicePropsDeleteRequest>(req);
  if (!body) co_return body.error_response();
  auto value =
      co_await delete_device_schedules_core(app.db, std::move(body->device_id), std::move(body->schedule_id));
  co_return props_reply(value);
}

net::awaitable<web::Response> get_device_props(web::Request& req, const AppState& app) {
  auto q = query_map(req);
  auto reply = co_await get_device_schedules_text(app.db, lookup(q, "deviceId"), lookup(q, "scheduleId"));
  co_return web::Response::json(reply.ok ? web::Status::ok : web::Status::internal_server_error,
                                std::move(reply.text));
}

}  // namespace brisvane::http_server
