#include "http_server_units/web_static/web_static.h"

#include "pub_func/pub_func.h"
#include "web/static_files.h"

#include <filesystem>

namespace brisvane::http_server_units::web_static {

namespace fs = std::filesystem;

std::optional<std::string> ensure_web_root(const std::string& web_root) {
  if (auto ec = pub_func::ensure_directory_exists(web_root)) {
    return "创建嵌入式web目录失败: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return std::nullopt;
}

void config(web::Router& router, const std::string& web_root) {
  web::StaticOptions options;
  options.mount = "/web";
  options.root = web_root;
  options.index_file = "index.html";
  options.listing = true;
  options.not_found = [web_root](web::Request& req) -> web::net::awaitable<web::Response> {
    std::error_code ec;
    auto root = fs::canonical(web_root, ec);
    if (!ec) {
      if (auto page = web::resolve_below(root, "404.html")) {
        if (auto res = web::file_response(req, *page)) co_return std::move(*res);
      }
    }
    web::Response res(web::Status::not_found);
    res.headers.set(web::http::field::content_type, "text/html; charset=utf-8");
    res.body = "404 - 页面未找到";
    co_return res;
  };
  router.mount("/web", web::static_files(std::move(options)));
}

}  // namespace brisvane::http_server_units::web_static
