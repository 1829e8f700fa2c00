#include "server_core/reply.h"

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

web::Response typed_core_response(const CoreReply& reply, web::Status failure_status, const nlohmann::json* data) {
  const auto& v = reply.value;
  auto ret_it = v.find("ret");
  int ret = ret_it != v.end() && ret_it->is_number_integer() ? ret_it->get<int>() : (reply.ok ? 0 : -1);
  auto msg_it = v.find("msg");
  std::string msg = msg_it != v.end() && msg_it->is_string() ? msg_it->get<std::string>() : std::string();
  auto status = reply.ok ? web::Status::ok : failure_status;
  if (!data) return json_response(status, typed_reply(ret, msg));
  // Written piece by piece: a listing's data is not copied into an ordered value first.
  std::string body = typed_reply(ret, msg).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  body.pop_back();
  body += ",\"data\":";
  body += data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += '}';
  return web::Response::json(status, std::move(body));
}

}  // namespace brisvane::http_server
