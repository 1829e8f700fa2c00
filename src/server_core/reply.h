// The one mapping from a core operation's JSON reply to an HTTP response, and JSON responses of
// nlohmann values (json: sorted keys; ordered_json: keys in insertion order).
#pragma once

#include "web/http.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace brisvane::http_server {

// The outcome of a core operation: its success or failure value, each a JSON object holding at least
// `msg` and `ret`.
struct CoreReply {
  bool ok = true;
  nlohmann::json value;

  static CoreReply success(nlohmann::json v) { return {true, std::move(v)}; }
  static CoreReply failure(nlohmann::json v) { return {false, std::move(v)}; }
  // {"msg": msg, "ret": 0} and {"msg": msg, "ret": -1}.
  static CoreReply success_msg(std::string msg) { return success({{"msg", std::move(msg)}, {"ret", 0}}); }
  static CoreReply failure_msg(std::string msg) { return failure({{"msg", std::move(msg)}, {"ret", -1}}); }
};

// application/json with the dumped value (UTF-8 kept as is; invalid UTF-8 replaced).
web::Response json_response(web::Status status, const nlohmann::json& body);
web::Response json_response(web::Status status, const nlohmann::ordered_json& body);

// A core's reply as the endpoint answers it: status 200 with the success value, `failure_status` with
// the failure value (each endpoint picks its failure status: 500 for most, 400 for test start/stop).
web::Response core_response(const CoreReply& reply, web::Status failure_status);

// The typed reply record {ret, msg, data} in this order; `data` is left out when absent.
nlohmann::ordered_json typed_reply(int ret, std::string_view msg,
                                   std::optional<nlohmann::ordered_json> data = std::nullopt);

// A core's reply as a typed reply record: `ret` and `msg` copied from its value, then `data` when
// given, written as it is (a json value keeps its keys sorted); status 200 for a success,
// `failure_status` for a failure.
web::Response typed_core_response(const CoreReply& reply, web::Status failure_status,
                                  const nlohmann::json* data = nullptr);

}  // namespace brisvane::http_server
