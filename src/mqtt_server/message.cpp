#include "mqtt_server/message.h"

#include "server_core/extract.h"
#include "web/extract.h"

namespace brisvane::web {

// `extra`: a JSON object whose values are kept as JSON values (a key repeated inside it: the last wins).
template <>
struct JsonReadTraits<std::map<std::string, nlohmann::json>> {
  static std::string expected() { return "a map"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node,
                                         std::map<std::string, nlohmann::json>& out) {
    if (node.kind != JsonNode::Kind::Object) return detail::invalid_type(doc, node, expected());
    out.clear();
    for (const auto& [key, value] : node.members) out[key] = nlohmann::json::parse(doc.raw(value), nullptr, false);
    return std::nullopt;
  }
};

}  // namespace brisvane::web

namespace brisvane::mqtt_server {

inline auto describe(web::RecordTag<MqttMessage>) {
  return web::record<MqttMessage>("MqttMessage", web::field("cmd", &MqttMessage::cmd),
                                  web::field("extra", &MqttMessage::extra), web::field("data", &MqttMessage::data),
                                  web::field("cookie", &MqttMessage::cookie));
}

std::variant<MqttMessage, std::string> parse_mqtt_message(std::string_view payload) {
  auto read = web::read_json<MqttMessage>(std::string(payload));
  if (!read) return read.error();
  return std::move(read.value());
}

std::string MqttResponse::to_json() const {
  auto dump = [](const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::string out = "{\"ret\":" + std::to_string(ret) + ",\"msg\":" + dump(nlohmann::json(msg)) + ",\"data\":";
  out += data ? dump(*data) : std::string("null");
  if (cookie) out += ",\"cookie\":" + dump(*cookie);
  out += '}';
  return out;
}

MqttResponse reply_to(const MqttMessage& request, std::int32_t ret, std::string msg, std::optional<nlohmann::json> data) {
  return MqttResponse{ret, std::move(msg), std::move(data), request.cookie};
}

}  // namespace brisvane::mqtt_server
