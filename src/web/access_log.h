// The access-log line written after each response:
// IP "REQUEST LINE" STATUS SIZE "REFERER" "USER-AGENT" SECONDS (six decimals; '-' for a missing header).
#pragma once

#include "web/router.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brisvane::web {

using LineSink = std::function<void(std::string_view line)>;

std::string access_log_line(const Request& req, const Response& res, std::chrono::nanoseconds took);

// `sink` receives each line; control bytes of the request line and headers are written as \xNN.
Middleware make_access_log_layer(LineSink sink);

}  // namespace brisvane::web
