#include "web/cors.h"
#include "web/http.h"

#include <algorithm>

namespace brisvane::web {

std::vector<std::string> parse_origin_list(std::string_view setting) {
  std::vector<std::string> out;
  while (!setting.empty()) {
    auto comma = setting.find(',');
    std::string_view item = trim(setting.substr(0, comma));
    setting = comma == std::string_view::npos ? std::string_view{} : setting.substr(comma + 1);
    while (!item.empty() && item.back() == '/') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

Middleware make_cors_layer(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](Request& req, Next& next) -> net::awaitable<Response> {
    auto origin = req.header("Origin");
    bool listed = origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
    auto requested_method = req.header("Access-Control-Request-Method");
    if (req.method == Verb::options && origin && requested_method) {
      Response pre(Status::ok);
      pre.headers.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      if (listed) {
        pre.headers.set(http::field::access_control_allow_origin, *origin);
        pre.headers.set(http::field::access_control_allow_credentials, "true");
        pre.headers.set(http::field::access_control_allow_methods, *requested_method);
        if (auto h = req.header("Access-Control-Request-Headers"))
          pre.headers.set(http::field::access_control_allow_headers, *h);
        pre.headers.set(http::field::access_control_max_age, std::to_string(CORS_PREFLIGHT_MAX_AGE));
      }
      co_return pre;
    }
    Response res = co_await next(req);
    if (listed && !res.upgrade) {
      std::string exposed;
      for (const auto& f : res.headers) {
        if (!exposed.empty()) exposed += ", ";
        exposed += std::string(f.name_string());
      }
      res.headers.set(http::field::access_control_allow_origin, *origin);
      res.headers.set(http::field::access_control_allow_credentials, "true");
      if (!exposed.empty()) res.headers.set(http::field::access_control_expose_headers, exposed);
      res.headers.insert(http::field::vary, "Origin");
    }
    co_return res;
  };
}

}  // namespace brisvane::web
