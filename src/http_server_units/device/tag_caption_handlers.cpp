#include "http_server_units/device/tag_caption_handlers.h"

#include "http_server_units/device/device_cores.h"
#include "http_server_units/device/device_requests.h"
#include "http_server_units/device/fresh_share.h"
#include "pub_func/pub_func.h"
#include "server_core/reply.h"
#include "web/extract.h"

#include <algorithm>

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
web::Response listing_response(CoreReply reply, web::Status failure_status) {
  if (!reply.ok) return http_server::typed_core_response(reply, failure_status);
  nlohmann::json data{{"count", std::move(reply.value["count"])}, {"devices", std::move(reply.value["devices"])}};
  return http_server::typed_core_response(reply, failure_status, &data);
}

// The listings of all devices are the large ones: concurrent requests share one read (never one
// that started before they arrived) of the same database.
FreshShare& shared_listings() {
  static FreshShare share;
  return share;
}

std::string listing_key(const http_server::AppState& app, std::string_view listing) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(app.db.impl().get())) + " " + std::string(listing);
}

}  // namespace

net::awaitable<web::Response> get_device_tags(web::Request& req, const http_server::AppState& app) {
  auto device_id = last_query_value(req, "deviceId");
  auto produce = [db = app.db, device_id]() -> net::awaitable<web::Response> {
    auto reply = co_await get_device_tags_core(db, device_id);
    co_return listing_response(std::move(reply), web::Status::internal_server_error);
  };
  if (device_id) co_return co_await produce();
  co_return co_await shared_listings().get(listing_key(app, "tags"), std::move(produce));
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
  auto device_id = last_query_value(req, "deviceId");
  auto active = last_query_value(req, "active");
  auto produce = [db = app.db, device_id, active]() -> net::awaitable<web::Response> {
    auto reply = co_await get_device_display_caption_core(db, device_id, active);
    // Every failure of the caption listing, a database error included, is answered 400.
    co_return listing_response(std::move(reply), web::Status::bad_request);
  };
  if (device_id) co_return co_await produce();
  // Windows that give the same statement share one key.
  std::string key = listing_key(app, "captions");
  if (active) {
    auto parsed = pub_func::parse_duration_to_hours(*active);
    if (!parsed.ok()) co_return co_await produce();
    key += " " + std::to_string(std::min(*parsed.value, MAX_ACTIVE_HOURS));
  }
  co_return co_await shared_listings().get(std::move(key), std::move(produce));
}

net::awaitable<web::Response> save_device_display_caption(web::Request& req, const http_server::AppState& app) {
  auto body = web::json_body<DeviceDisplayCaptionRequest>(req);
  if (!body) co_return body.error_response();
  auto reply = co_await save_device_display_caption_core(app.db, std::move(body->device_id),
                                                         std::move(body->display_caption));
  co_return http_server::typed_core_response(reply, web::Status::internal_server_error);
}

}  // namespace brisvane::http_server_units::device
