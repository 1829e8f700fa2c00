#include "http_server_units/script/script_handlers.h"

#include "http_server_units/script/script_props.h"
#include "server_core/reply.h"
#include "web/extract.h"

namespace brisvane::http_server_units::script {

namespace {

std::optional<std::string> query_text(const web::Request& req, std::string_view key) {
  auto value = req.query_value(key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

net::awaitable<web::Response> get_script_props(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_script_props_core(app.db, query_text(req, "scriptName"), query_text(req, "deviceId"));
  co_return http_server::typed_core_response(reply, web::Status::internal_server_error,
                                             reply.ok ? &reply.value["data"] : nullptr);
}

net::awaitable<web::Response> save_script_props(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<ScriptPropsRequest>(req);
  if (!body) co_return body.error_response();
  auto reply = co_await save_script_props_core(app.db, std::move(*body));
  co_return http_server::typed_core_response(reply, web::Status::internal_server_error);
}

net::awaitable<web::Response> delete_script_props(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<DeleteScriptPropsRequest>(req);
  if (!body) co_return body.error_response();
  auto reply = co_await delete_script_props_core(app.db, std::move(body->script_name), std::move(body->device_id));
  co_return http_server::typed_core_response(reply, web::Status::internal_server_error);
}

}  // namespace brisvane::http_server_units::script
