// CORS with an allow-list: only a listed Origin is echoed, with credentials allowed. Preflights are
// answered by this layer; a preflight from another origin gets no CORS headers.
#pragma once

#include "web/router.h"

#include <string>
#include <string_view>
#include <vector>

namespace brisvane::web {

inline constexpr int CORS_PREFLIGHT_MAX_AGE = 3600;

// "https://a.example, http://b:8080" -> the trimmed entries (a trailing '/' dropped), empty ones skipped.
std::vector<std::string> parse_origin_list(std::string_view setting);

Middleware make_cors_layer(std::vector<std::string> allowed_origins);

}  // namespace brisvane::web
