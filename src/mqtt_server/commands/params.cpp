#include "mqtt_server/commands/params.h"

#include <limits>

namespace brisvane::mqtt_server {

const nlohmann::json* param_value(const MqttMessage& msg, ParamSource source, std::string_view key) {
  if (source == ParamSource::extra) {
    auto it = msg.extra.find(std::string(key));
    return it == msg.extra.end() ? nullptr : &it->second;
  }
  if (!msg.data || !msg.data->is_object()) return nullptr;
  auto it = msg.data->find(key);
  return it == msg.data->end() ? nullptr : &*it;
}

std::optional<std::string> text_param(const MqttMessage& msg, ParamSource source, std::string_view key) {
  auto* v = param_value(msg, source, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag_param(const MqttMessage& msg, ParamSource source, std::string_view key) {
  auto* v = param_value(msg, source, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int32_t> low_32_bits(const nlohmann::json& v) {
  std::int64_t n = 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & 0xFFFFFFFFu));
}

std::optional<std::int32_t> int_param(const MqttMessage& msg, ParamSource source, std::string_view key) {
  auto* v = param_value(msg, source, key);
  if (!v) return std::nullopt;
  return low_32_bits(*v);
}

std::optional<std::uint64_t> non_negative_int_param(const MqttMessage& msg, ParamSource source,
                                                    std::string_view key) {
  auto* v = param_value(msg, source, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number_param(const MqttMessage& msg, ParamSource source, std::string_view key) {
  auto* v = param_value(msg, source, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace brisvane::mqtt_server
