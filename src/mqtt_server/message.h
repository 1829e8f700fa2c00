// The command record read from the down topic and the reply record written to the up topic.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisvane::mqtt_server {

struct MqttMessage {
  std::string cmd;
  std::map<std::string, nlohmann::json> extra;
  std::optional<nlohmann::json> data;    // none for a missing key and for null
  std::optional<nlohmann::json> cookie;  // likewise
};

// Reads a payload in the object form {"cmd","extra","data","cookie"} or the array form
// [cmd, extra, data, cookie] with the system's strict JSON reader (duplicate keys refused, nesting up to
// 128 levels). On failure: the reader's error text, ending in " at line L column C".
std::variant<MqttMessage, std::string> parse_mqtt_message(std::string_view payload);

struct MqttResponse {
  std::int32_t ret = 0;
  std::string msg;
  std::optional<nlohmann::json> data;    // written as null when none
  std::optional<nlohmann::json> cookie;  // the key is left out when none

  // Compact JSON text with the keys ret, msg, data[, cookie] in this order; object keys inside
  // data and cookie come out sorted. Invalid UTF-8 in texts is replaced.
  std::string to_json() const;
};

// A reply carrying the request's cookie.
MqttResponse reply_to(const MqttMessage& request, std::int32_t ret, std::string msg,
                      std::optional<nlohmann::json> data = std::nullopt);

}  // namespace brisvane::mqtt_server
