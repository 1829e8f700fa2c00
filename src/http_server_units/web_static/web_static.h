// The web front end: the static files of the web root served under /web, with web/404.html (or a
// plain page) for paths where nothing exists.
#pragma once

#include "web/router.h"

#include <optional>
#include <string>

namespace brisvane::http_server_units::web_static {

// Creates the web root with its parents when missing; the failure text "创建嵌入式web目录失败: "
// followed by the cause.
std::optional<std::string> ensure_web_root(const std::string& web_root);

// Mounts the static-file service for `web_root` at /web (index.html, listings, the fallback).
void config(web::Router& router, const std::string& web_root);

}  // namespace brisvane::http_server_units::web_static
