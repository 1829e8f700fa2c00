#include "http_server/mock_handler.h"

#include "logs/logs.h"
#include "web/json.h"

#include <cstdio>

namespace brisvane::http_server {

std::string header_debug_form(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%x", c);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

net::awaitable<web::Response> default_service(web::Request& req, const AppState&) {
  logs::get("brisvane::http_server")->error("未匹配的请求路径: {} {}", logs::esc(req.method_text), logs::esc(req.path));
  co_return web::Response::json(web::Status::not_found, R"({"msg":"请求路径不存在","ret":-1})");
}

net::awaitable<web::Response> mock_handler(web::Request& req, const AppState&) {
  auto log = logs::get("brisvane::http_server");
  log->info("收到mock请求:");
  log->info("URL: {} {}", logs::esc(req.method_text), logs::esc(req.target));
  log->info("Headers:");
  for (const auto& f : req.headers) {
    std::string name = web::to_lower(std::string_view(f.name_string().data(), f.name_string().size()));
    if (name == "authorization" || name == "cookie") continue;
    log->info("{}: {}", logs::esc(name), header_debug_form(std::string_view(f.value().data(), f.value().size())));
  }
  if (req.cookies_ok) {
    log->info("Cookies:");
    for (const auto& c : req.cookies) {
      if (c.name == "userToken" || c.name == "id") continue;
      log->info("{} = {}", logs::esc(c.name), logs::esc(c.value));
    }
  }
  // The connection has read the whole body (capped by the route's limit) before the handler runs.
  std::string text = web::is_valid_utf8(req.body) ? logs::esc(req.body) : std::string("Binary data or invalid UTF-8 content");
  log->info("请求体内容: {}", text);
  co_return web::Response::json(web::Status::ok, R"({"code":0,"data":null,"message":"mock已收到","success":true})");
}

}  // namespace brisvane::http_server
