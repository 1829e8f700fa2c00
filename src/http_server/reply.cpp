#include "http_server/reply.h"

namespace brisvane::http_server {

web::Response json_response(web::Status status, const nlohmann::json& body) {
  return web::Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

web::Response json_response(web::Status status, const nlohmann::ordered_json& body) {
  return web::Response::json(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

web::Response core_response(const CoreReply& reply, web::Status failure_status) {
  return json_response(reply.ok ? web::Status::ok : failure_status, reply.value);
}

nlohmann::ordered_json typed_reply(int ret, std::string_view msg, std::optional<nlohmann::ordered_json> data) {
  nlohmann::ordered_json out;
  out["ret"] = ret;
  out["msg"] = std::string(msg);
  if (data) out["data"] = std::move(*data);
  return out;
}

}  // namespace brisvane::http_server
