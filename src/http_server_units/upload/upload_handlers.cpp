#include "http_server_units/upload/upload_handlers.h"

#include "archive/impl/unpack.h"
#include "archive/package.h"
#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"
#include "server_core/reply.h"
#include "web/extract.h"
#include "web/multipart.h"

#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace brisvane::http_server_units::upload {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* LOG_TARGET = "brisvane::http_server_units::upload";
constexpr const char* EXTRACT_PREFIX = "brisvane_extract_";
constexpr std::size_t NAME_MAX_BYTES = 255;
const std::string TEMP_PREFIX = "temp_";

struct ExtractRequest {
  std::string filename;
};
inline auto describe(web::RecordTag<ExtractRequest>) {
  return web::record<ExtractRequest>("ExtractRequest", web::field("filename", &ExtractRequest::filename));
}

struct Caps {
  std::uint64_t body;
  ExtractLimits limits;
  std::chrono::seconds lifetime;
};

Caps caps() {
  return RUN_PARAMS().read([](const SRunParam& p) {
    return Caps{p.upload_max_body_bytes, ExtractLimits{p.upload_max_unpacked_bytes, p.upload_max_entries},
                std::chrono::seconds(p.extract_dir_lifetime_secs)};
  });
}

web::Response upload_reply(web::Status status, int ret, std::string_view msg,
                           const std::optional<std::string>& filename = std::nullopt) {
  ordered_json out;
  out["ret"] = ret;
  out["msg"] = msg;
  if (filename) out["filename"] = *filename;
  return http_server::json_response(status, out);
}

web::Response error_reply(const UploadError& e) {
  return web::Response::text(web::Status::internal_server_error, e.display());
}

web::Response too_large() {
  return web::Response::text(web::Status::payload_too_large, "Payload Too Large");
}

UploadError io_from(const boost::system::error_code& ec) {
  return UploadError::io(ec.message(), fmt::format("Custom {{ kind: Other, error: \"{}\" }}", ec.message()));
}

std::size_t utf8_cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Temporary upload names in use by requests of this process: a second upload of the same file
// name at the same time writes to a name of its own instead of truncating the first one's file.
class TempClaim {
 public:
  TempClaim(const fs::path& dir, const std::string& name) {
    static std::atomic<std::uint64_t> counter{0};
    std::lock_guard lock(mutex());
    std::string file = TEMP_PREFIX + name;
    while (!in_use().insert(file).second) {
      std::string tag = TEMP_PREFIX + std::to_string(++counter) + "_";
      file = tag + name.substr(name.size() - std::min(name.size(), NAME_MAX_BYTES - tag.size()));
    }
    file_ = file;
    path_ = dir / file;
  }
  ~TempClaim() {
    std::lock_guard lock(mutex());
    in_use().erase(file_);
  }
  TempClaim(const TempClaim&) = delete;
  TempClaim& operator=(const TempClaim&) = delete;
  const fs::path& path() const { return path_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& in_use() {
    static std::set<std::string> s;
    return s;
  }
  std::string file_;
  fs::path path_;
};

// The upload's temporary file: removed when the request ends, whatever the outcome.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool removed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!removed) ::unlink(path.c_str());
  }
};

std::optional<UploadError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return impl::os_error(errno, "");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string sanitize_upload_name(std::string_view file_name) {
  std::string text = pub_func::utf8_lossy(file_name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) continue;
    if (std::string_view("/?<>\\:*|\"").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  if (out.find_first_not_of('.') == std::string::npos) return {};
  const std::size_t max = NAME_MAX_BYTES - TEMP_PREFIX.size();
  if (out.size() > max) {
    auto dot = out.rfind('.');
    std::string ending = dot != std::string::npos && dot > 0 && out.size() - dot <= 16 ? out.substr(dot) : "";
    std::string stem = out.substr(0, out.size() - ending.size());
    stem.resize(utf8_cut(stem, max - ending.size()));
    out = stem + ending;
  }
  return out;
}

std::string package_name_for(const std::string& sanitized) {
  auto dot = sanitized.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? sanitized : sanitized.substr(0, dot);
  return stem + ".air";
}

net::awaitable<web::Response> handle_scripts_package_upload(web::Request& req, const http_server::AppState&) {
  auto log = logs::get(LOG_TARGET);
  const fs::path scripts = "scripts";
  if (auto ec = pub_func::ensure_directory_exists(scripts)) {
    co_return error_reply(UploadError::io(ec.message()));
  }
  auto limits = caps();
  PackageOptions options;
  options.scripts_dir = scripts;
  options.limits = limits.limits;

  std::optional<std::string> last;
  auto content_type = req.header("Content-Type");
  auto boundary = content_type ? web::multipart_boundary(*content_type) : std::nullopt;
  if (boundary && req.body_source) {
    web::MultipartReader reader(*req.body_source, *boundary);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      boost::system::error_code ec;
      auto part = co_await reader.next_part(ec);
      if (ec == boost::beast::http::error::body_limit) co_return too_large();
      if (!part) break;  // the end, or a malformed body between parts: reading stops
      if (!part->filename) continue;
      if (!web::to_lower(*part->filename).ends_with(".zip")) {
        co_return upload_reply(web::Status::bad_request, -1, "只支持上传ZIP文件");
      }
      std::string name = sanitize_upload_name(*part->filename);
      std::string package = package_name_for(name);
      TempClaim claim(scripts, name);
      TempFile temp;
      temp.path = claim.path();
      temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (temp.fd < 0) {
        temp.removed = true;
        co_return error_reply(impl::os_error(errno, ""));
      }
      for (;;) {
        auto n = co_await reader.read(buf.data(), buf.size(), ec);
        if (ec == boost::beast::http::error::body_limit) co_return too_large();
        if (ec) co_return error_reply(io_from(ec));
        if (n == 0) break;
        if (auto err = write_all(temp.fd, buf.data(), n)) co_return error_reply(*err);
      }
      int fd = temp.fd;
      temp.fd = -1;
      if (::close(fd) != 0) co_return error_reply(impl::os_error(errno, ""));

      auto job = [source = temp.path.string(), package, options] {
        return package_zip_file_to_air_with_name(source, package, options);
      };
      auto result = co_await run_blocking(std::move(job));
      if (!result) {
        log->error("脚本包处理失败: {}", logs::esc(result.error->debug()));
        co_return error_reply(*result.error);
      }
      temp.removed = true;
      if (::unlink(temp.path.c_str()) != 0) co_return error_reply(impl::os_error(errno, ""));
      last = package;
      log->info("脚本包已保存: {}", logs::esc(package));
    }
  }
  if (!last) co_return upload_reply(web::Status::bad_request, -1, "未找到上传的文件");
  co_return upload_reply(web::Status::ok, 0, "上传成功", last);
}

std::size_t sweep_extract_dirs_blocking(const fs::path& temp_dir, std::chrono::seconds lifetime,
                                        fs::file_time_type now) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(EXTRACT_PREFIX)) continue;
    std::error_code e;
    if (!it->is_directory(e) || it->is_symlink(e)) continue;
    auto changed = fs::last_write_time(it->path(), e);
    if (e || changed + lifetime > now) continue;
    if (fs::remove_all(it->path(), e) > 0 && !e) ++removed;
  }
  return removed;
}

net::awaitable<web::Response> handle_extract_zip(web::Request& req, const http_server::AppState&) {
  auto body = web::json_body<ExtractRequest>(req);
  if (!body) co_return body.error_response();
  auto not_found = [] {
    ordered_json out;
    out["ret"] = -1;
    out["msg"] = "文件不存在";
    return http_server::json_response(web::Status::not_found, out);
  };
  if (!impl::safe_components(body->filename)) co_return not_found();
  fs::path archive = fs::path("upload") / body->filename;
  std::error_code ec;
  if (!fs::exists(archive, ec)) co_return not_found();

  auto limits = caps();
  auto temp_dir = fs::temp_directory_path(ec);
  if (ec) co_return error_reply(UploadError::io(ec.message()));
  auto job = [temp_dir, archive, limits]() -> std::pair<std::optional<std::string>, std::optional<UploadError>> {
    sweep_extract_dirs_blocking(temp_dir, limits.lifetime, fs::file_time_type::clock::now());
    std::string tmpl = (temp_dir / (std::string(EXTRACT_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return {std::nullopt, impl::os_error(errno, "")};
    return {tmpl, extract_zip(archive.string(), tmpl, limits.limits)};
  };
  auto [dir, error] = co_await run_blocking(std::move(job));
  if (!dir) co_return error_reply(*error);
  ordered_json out;
  if (error) {
    logs::get(LOG_TARGET)->error("解压失败: {}", logs::esc(error->debug()));
    out["ret"] = -1;
    out["msg"] = "解压失败: " + error->display();
    co_return http_server::json_response(web::Status::bad_request, out);
  }
  out["ret"] = 0;
  out["msg"] = "解压成功";
  out["extract_path"] = pub_func::utf8_lossy(*dir);
  co_return http_server::json_response(web::Status::ok, out);
}

namespace {
web::Handler bound(const http_server::AppState& app,
                   net::awaitable<web::Response> (*handler)(web::Request&, const http_server::AppState&)) {
  return [app, handler](web::Request& req) -> net::awaitable<web::Response> { co_return co_await handler(req, app); };
}
}  // namespace

void config(web::Router& router, const http_server::AppState& app) {
  web::RouteOptions upload;
  upload.body_limit = static_cast<std::size_t>(caps().body);
  upload.stream_body = true;
  router.route(web::Verb::post, "/package_scripts", bound(app, handle_scripts_package_upload), upload);
  router.resource(web::Verb::post, "/extract", bound(app, handle_extract_zip));
}

}  // namespace brisvane::http_server_units::upload
