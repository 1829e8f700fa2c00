// Parameter readers of the command arms: a parameter is read from `extra` or from `data` and counts
// only when its JSON kind matches; any other kind counts as absent.
#pragma once

#include "mqtt_server/message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::mqtt_server {

enum class ParamSource { extra, data };

// The raw value of `key`, or nullptr (for `data`: only when `data` is a JSON object).
const nlohmann::json* param_value(const MqttMessage& msg, ParamSource source, std::string_view key);

// A JSON string.
std::optional<std::string> text_param(const MqttMessage& msg, ParamSource source, std::string_view key);
// A JSON boolean.
std::optional<bool> flag_param(const MqttMessage& msg, ParamSource source, std::string_view key);
// A JSON integer within the signed 64-bit range, narrowed to its low 32 bits.
std::optional<std::int32_t> int_param(const MqttMessage& msg, ParamSource source, std::string_view key);
// A JSON integer that is not negative (unsigned 64-bit range).
std::optional<std::uint64_t> non_negative_int_param(const MqttMessage& msg, ParamSource source,
                                                    std::string_view key);
// Any JSON number.
std::optional<double> number_param(const MqttMessage& msg, ParamSource source, std::string_view key);

// The low 32 bits of a JSON integer within the signed 64-bit range; nullopt for any other value.
std::optional<std::int32_t> low_32_bits(const nlohmann::json& v);

}  // namespace brisvane::mqtt_server
