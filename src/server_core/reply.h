// The one mapping from a core operation's JSON reply to an HTTP response, and JSON responses of
// nlohmann values (json: sorted keys; ordered_json: keys in insertion order).
#pragma once

#include "server_core/core_reply.h"
#include "web/http.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::http_server {

// application/json with the dumped value (UTF-8 kept as is; invalid UTF-8 replaced).
web::Response json_response(web::Status status, const nlohmann::json& body);
web::Response json_response(web::Status status, const nlohmann::ordered_json& body);

// A core's reply as the endpoint answers it: status 200 with the success value, `failure_status` with
// the failure value (each endpoint picks its failure status, 500 for most).
web::Response core_response(const CoreReply& reply, web::Status failure_status);

// The typed reply record {ret, msg, data} in this order; `data` is left out when absent.
nlohmann::ordered_json typed_reply(int ret, std::string_view msg,
                                   std::optional<nlohmann::ordered_json> data = std::nullopt);

// A core's reply as a typed reply record: `ret` and `msg` copied from its value, then `data` when
// given, written as it is (a json value keeps its keys sorted); status 200 for a success,
// `failure_status` for a failure.
web::Response typed_core_response(const CoreReply& reply, web::Status failure_status,
                                  const nlohmann::json* data = nullptr);

// A test start or stop reply as the record {data, msg, ret} in this order: `data` null when absent,
// `msg` the default of its side when not a text, `ret` 0 or -1 when not an integer (else its low 32
// bits); status 200 for a success, `failure_status` for a failure.
web::Response test_run_response(const CoreReply& reply, web::Status failure_status, std::string_view default_ok_msg,
                                std::string_view default_fail_msg);

}  // namespace brisvane::http_server
