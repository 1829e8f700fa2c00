#include "http_server_units/device/tag_caption_handlers.h"

#include "http_server/reply.h"
#include "http_server_units/device/device_cores.h"
#include "http_server_units/device/device_requests.h"
#include "web/extract.h"

namespace brisvane::http_server_units::device {

namespace {

// A key given twice counts with its last value; an empty value counts as present.
std::optional<std::string> last_query_value(const web::Request& req, std::string_view key) {
  std::optional<std::string> out;
  for (const auto& [k, v] : req.query)
    if (k == key) out = v;
  return out;
}

// A listing's success carries {count, devices} as `data`.
web::Response listing_response(const CoreReply& reply, web::Status failure_status) {
  std::optional<nlohmann::ordered_json> data;
  if (reply.ok) {
    data = nlohmann::ordered_json::object();
    (*data)["count"] = nlohmann::ordered_json(reply.value["count"]);
    (*data)["devices"] = nlohmann::ordered_json(reply.value["devices"]);
  }
  return http_server::typed_core_response(reply, failure_status, std::move(data));
}

}  // namespace

net::awaitable<web::Response> get_device_tags(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_device_tags_core(app.db, last_query_value(req, "deviceId"));
  co_return listing_response(reply, web::Status::internal_server_error);
}

net::awaitable<web::Response> save_device_tags(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<DeviceTagsRequest>(req);
  if (!body) co_return body.error_response();
  if (!body->tags)
    co_return http_server::json_response(web::Status::bad_request, http_server::typed_reply(-1, "缺少tags参数"));
  auto reply = co_await save_device_tags_core(app.db, std::move(body->device_id), std::move(*body->tags));
  co_return http_server::typed_core_response(reply, web::Status::internal_server_error);
}

net::awaitable<web::Response> delete_device_tags(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<DeviceTagsRequest>(req);
  if (!body) co_return body.error_response();
  auto reply = co_await delete_device_tags_core(app.db, std::move(body->device_id));
  co_return http_server::typed_core_response(reply, web::Status::internal_server_error);
}

net::awaitable<web::Response> get_device_display_caption(web::Request& req, const http_server::AppState& app) {
  auto reply = co_await get_device_display_caption_core(app.db, last_query_value(req, "deviceId"),
                                                        last_query_value(req, "active"));
  // Every failure of the caption listing, a database error included, is answered 400.
  co_return listing_response(reply, web::Status::bad_request);
}

net::awaitable<web::Response> save_device_display_caption(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<DeviceDisplayCaptionRequest>(req);
  if (!body) co_return body.error_response();
  auto reply = co_await save_device_display_caption_core(app.db, std::move(body->device_id),
                                                         std::move(body->display_caption));
  co_return http_server::typed_core_response(reply, web::Status::internal_server_error);
}

}  // namespace brisvane::http_server_units::device
