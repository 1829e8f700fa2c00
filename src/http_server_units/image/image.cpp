#include "http_server_units/image/image.h"

#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "pub_vars/runtime.h"
#include "server_core/reply.h"
#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace brisvane::http_server_units::image {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "brisvane::http_server_units::image";

bool has_dot_dot_component(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    auto seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

// The newest regular file (symlinks followed) with the extension exactly "jpg"; on equal times the
// first listed wins.
std::optional<std::string> newest_jpg(const std::string& dir) {
  std::optional<std::string> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->path().extension() != ".jpg" || !fs::is_regular_file(it->path(), e)) continue;
    auto t = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (!best || t > best_time) {
      best = pub_func::utf8_lossy(it->path().filename().string());
      best_time = t;
    }
  }
  return best;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

struct OpenResult {
  std::optional<web::Response> response;  // 200 with the file as its body
  std::string error;
};

// Small files are read here; larger ones stay open for the connection to stream.
OpenResult open_image_blocking(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {std::nullopt, "Is a directory (os error 21)"};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, os_error_text(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return {std::nullopt, os_error_text(err)};
  }
  web::Response res(web::Status::ok);
  if (!web::set_file_body(res, fd, 0, static_cast<std::uint64_t>(st.st_size), false))
    return {std::nullopt, os_error_text(errno)};
  return {std::move(res), {}};
}

web::Response not_found(const std::string& resolved) {
  nlohmann::json out;
  out["message"] = "File '" + resolved + "' not found";
  out["ret"] = -1;
  return http_server::json_response(web::Status::not_found, out);
}

}  // namespace

std::string encode_id(std::string_view id) { return web::percent_encode(id, "*-._", true); }

std::string image_content_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = file_name.substr(dot + 1);
  if (!pub_func::is_valid_utf8(ext)) return "application/octet-stream";
  auto lower = web::to_lower(ext);
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "png") return "image/png";
  if (lower == "gif") return "image/gif";
  return "application/octet-stream";
}

net::awaitable<web::Response> get_image(web::Request& req, const http_server::AppState&) {
  auto log = logs::get(LOG_TARGET);
  std::string dir(req.path_param("dir").value_or(""));
  std::string id(req.path_param("id").value_or(""));
  std::string cwd = pub_func::get_current_working_directory();
  std::string image_dir = cwd + "/logs/airtest/" + dir;
  std::replace(image_dir.begin(), image_dir.end(), '\\', '/');

  // Checked before any listing or file access: a path that would leave logs/airtest is missing.
  std::string dir_checked = dir;
  std::replace(dir_checked.begin(), dir_checked.end(), '\\', '/');
  bool refused = dir.find('\0') != std::string::npos || id.find('\0') != std::string::npos ||
                 has_dot_dot_component(dir_checked) || id == "." || id == "..";

  std::string resolved;
  bool bare_latest = false;
  if (id == "latest.jpg" && !refused) {
    auto best = newest_jpg(image_dir);
    if (best) {
      resolved = image_dir + "/" + *best;
    } else {
      resolved = "latest.jpg";
      bare_latest = true;
    }
  } else {
    resolved = image_dir + "/" + encode_id(id);
  }
  log->debug("image_path_name: {}", logs::esc(resolved));
  if (refused) co_return not_found(resolved);

  std::error_code ec;
  fs::path target;
  if (bare_latest) {
    // A fixed name in the working directory: nothing of the request reaches this path.
    target = fs::path(cwd) / resolved;
    if (!fs::exists(target, ec)) co_return not_found(resolved);
  } else {
    if (!fs::exists(resolved, ec)) co_return not_found(resolved);
    auto root = fs::canonical(cwd + "/logs/airtest", ec);
    if (ec) co_return not_found(resolved);
    auto rel = fs::path(resolved).lexically_relative(cwd + "/logs/airtest").generic_string();
    auto inside = web::resolve_below(root, rel);
    if (!inside) co_return not_found(resolved);
    target = *inside;
  }

  auto job = [path = target] { return open_image_blocking(path); };
  auto opened = co_await run_blocking(std::move(job));
  if (!opened.response) {
    log->error("Failed to read image file: {}", logs::esc(opened.error));
    nlohmann::json out;
    out["msg"] = "读取图片失败: " + opened.error;
    out["ret"] = -1;
    co_return http_server::json_response(web::Status::internal_server_error, out);
  }
  web::Response res = std::move(*opened.response);
  res.headers.set(web::http::field::content_type, image_content_type(fs::path(resolved).filename().string()));
  co_return res;
}

}  // namespace brisvane::http_server_units::image
