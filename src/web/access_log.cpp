#include "web/access_log.h"

#include <cstdio>

namespace brisvane::web {

namespace {

// Outside text in a log line: control bytes and '"' escaped so a request cannot forge lines or fields.
std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string access_log_line(const Request& req, const Response& res, std::chrono::nanoseconds took) {
  auto referer = req.header("Referer");
  auto agent = req.header("User-Agent");
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.6f", std::chrono::duration<double>(took).count());
  std::string line = req.peer_ip();
  line += " \"" + clean(req.request_line()) + "\" ";
  line += std::to_string(static_cast<unsigned>(res.status));
  line += " " + std::to_string(res.body.size());
  line += " \"" + (referer ? clean(*referer) : std::string("-")) + "\"";
  line += " \"" + (agent ? clean(*agent) : std::string("-")) + "\" ";
  line += secs;
  return line;
}

Middleware make_access_log_layer(LineSink sink) {
  return [sink = std::move(sink)](Request& req, Next& next) -> net::awaitable<Response> {
    auto start = std::chrono::steady_clock::now();
    Response res = co_await next(req);
    sink(access_log_line(req, res, std::chrono::steady_clock::now() - start));
    co_return res;
  };
}

}  // namespace brisvane::web
