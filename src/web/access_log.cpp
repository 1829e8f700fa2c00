#include "web/access_log.h"

#include <cstdio>
#include <optional>
#include <string>

namespace brisvane::web {

namespace {

// Outside text in a log line: control bytes and '"' escaped so a request cannot forge lines or fields.
void append_clean(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void append_header(std::string& out, const std::optional<std::string_view>& value) {
  out.push_back('"');
  if (value) append_clean(out, *value);
  else out.push_back('-');
  out.push_back('"');
}

}  // namespace

std::string access_log_line(const Request& req, const Response& res, std::chrono::nanoseconds took) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.6f", std::chrono::duration<double>(took).count());
  std::string line;
  line.reserve(160);
  line += req.peer_ip();
  line += " \"";
  append_clean(line, req.request_line());
  line += "\" ";
  line += std::to_string(static_cast<unsigned>(res.status));
  line.push_back(' ');
  line += std::to_string(res.body_size());
  line.push_back(' ');
  append_header(line, req.header("Referer"));
  line.push_back(' ');
  append_header(line, req.header("User-Agent"));
  line.push_back(' ');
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
