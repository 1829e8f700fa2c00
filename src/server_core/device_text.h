// Debug forms of texts in the log lines of the device endpoints: "quoted" with backslash escapes,
// Some("…") / None for optional values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::http_server {

std::string debug_quoted(std::string_view text);
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace brisvane::http_server
