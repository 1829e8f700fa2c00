// Record readers for nlohmann JSON members, on top of web/extract.h: a member of type nlohmann::json or
// nlohmann::ordered_json takes any JSON value of the body (duplicate keys inside it: the last wins).
#pragma once

#include "web/extract.h"

#include <nlohmann/json.hpp>

namespace brisvane::web {

template <class J>
struct JsonReadTraits<J, std::enable_if_t<std::is_same_v<J, nlohmann::json> ||
                                          std::is_same_v<J, nlohmann::ordered_json>>> {
  static std::string expected() { return "any valid JSON value"; }
  static std::optional<std::string> read(const JsonDocument& doc, const JsonNode& node, J& out) {
    out = J::parse(doc.raw(node), nullptr, false);
    return std::nullopt;
  }
};

}  // namespace brisvane::web
