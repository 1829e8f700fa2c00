#include "server_core/device_text.h"

#include "web/json.h"

namespace brisvane::http_server {

std::string debug_quoted(std::string_view text) { return web::debug_quoted(text); }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace brisvane::http_server
