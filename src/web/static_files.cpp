#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

namespace brisvane::web {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string strip_weak(std::string_view tag) {
  tag = trim(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return std::string(tag);
}

bool etag_matches(std::string_view header, const std::string& etag) {
  if (trim(header) == "*") return true;
  std::size_t i = 0;
  while (i <= header.size()) {
    auto comma = header.find(',', i);
    auto item = header.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    if (strip_weak(item) == etag) return true;
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return false;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class RangeKind { None, Ok, Unsatisfiable };

// One "bytes=" range; multiple ranges and unreadable headers serve the whole file.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return RangeKind::None;
  auto byte_range = trim(header.substr(6));
  if (byte_range.find(',') != std::string_view::npos) return RangeKind::None;
  auto dash = byte_range.find('-');
  if (dash == std::string_view::npos) return RangeKind::None;
  auto num = [](std::string_view s, std::uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  auto a = trim(byte_range.substr(0, dash));
  auto b = trim(byte_range.substr(dash + 1));
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y)) return RangeKind::None;
    if (y == 0 || size == 0) return RangeKind::Unsatisfiable;
    out.first = y >= size ? 0 : size - y;
    out.last = size - 1;
    return RangeKind::Ok;
  }
  if (!num(a, x)) return RangeKind::None;
  if (b.empty()) {
    y = size ? size - 1 : 0;
  } else {
    if (!num(b, y) || y < x) return RangeKind::None;
    if (y >= size) y = size ? size - 1 : 0;
  }
  if (x >= size) return RangeKind::Unsatisfiable;
  out.first = x;
  out.last = y;
  return RangeKind::Ok;
}

bool read_range(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return true;
}

Response listing(const fs::path& dir, const std::string& url_dir) {
  std::vector<std::pair<std::string, bool>> items;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    items.emplace_back(it->path().filename().string(), it->is_directory(e2));
  }
  std::sort(items.begin(), items.end());
  std::string title = html_escape("Index of " + url_dir);
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body><h1>" +
                     title + "</h1>\n<ul>\n";
  for (const auto& [name, is_dir] : items) {
    std::string href = url_dir + percent_encode(name, "-._~", false) + (is_dir ? "/" : "");
    body += "<li><a href=\"" + html_escape(href) + "\">" + html_escape(name) + (is_dir ? "/" : "") + "</a></li>\n";
  }
  body += "</ul>\n</body></html>\n";
  Response r(Status::ok);
  r.headers.set(http::field::content_type, "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

bool set_file_body(Response& res, int fd, std::uint64_t offset, std::uint64_t length, bool is_head) {
  Fd f{fd};
  if (is_head || length >= STREAM_FROM) {
    res.file = std::make_shared<const FileBody>(f.release(), offset, length);
    return true;
  }
  return read_range(f.fd, offset, length, res.body);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string content_type_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = to_lower(file_name.substr(dot + 1));
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"}, {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"bmp", "image/bmp"},
      {"wasm", "application/wasm"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
      {"otf", "font/otf"}, {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"mp4", "video/mp4"},
      {"webm", "video/webm"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
  };
  for (const auto& [e, type] : table)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::optional<fs::path> resolve_below(const fs::path& canonical_root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return std::nullopt;
  fs::path out = canonical_root;
  std::size_t i = 0;
  while (i <= rel.size()) {
    auto slash = rel.find('/', i);
    auto seg = rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") out /= std::string(seg);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::error_code ec;
  auto real = fs::canonical(out, ec);
  if (ec) return std::nullopt;
  const auto& root = canonical_root.native();
  const auto& got = real.native();
  if (got != root && !(got.size() > root.size() && got.compare(0, root.size(), root) == 0 &&
                       (root.back() == '/' || got[root.size()] == '/')))
    return std::nullopt;
  return real;
}

std::optional<Response> file_response(const Request& req, const fs::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx.%lx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  std::string etag = tag;
  std::string last_modified = http_date(st.st_mtim.tv_sec);

  Response r(Status::ok);
  r.headers.set(http::field::etag, etag);
  r.headers.set(http::field::last_modified, last_modified);
  r.headers.set(http::field::accept_ranges, "bytes");

  if (auto inm = req.header("If-None-Match")) {
    if (etag_matches(*inm, etag)) {
      r.status = Status::not_modified;
      return r;
    }
  } else if (auto ims = req.header("If-Modified-Since")) {
    auto t = parse_http_date(trim(*ims));
    if (t && st.st_mtim.tv_sec <= *t) {
      r.status = Status::not_modified;
      return r;
    }
  }
  r.headers.set(http::field::content_type, content_type_for(file.filename().string()));

  ByteRange range;
  RangeKind kind = RangeKind::None;
  if (auto rh = req.header("Range")) {
    bool use = true;
    if (auto ir = req.header("If-Range")) {
      auto v = trim(*ir);
      use = v.starts_with("\"") ? std::string(v) == etag : v == last_modified;
    }
    if (use) kind = parse_range(*rh, size, range);
  }
  if (kind == RangeKind::Unsatisfiable) {
    r.status = Status::range_not_satisfiable;
    r.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
    r.headers.erase(http::field::content_type);
    return r;
  }
  bool is_head = req.method == Verb::head;
  if (kind == RangeKind::Ok) {
    if (!set_file_body(r, f.release(), range.first, range.last - range.first + 1, is_head)) return std::nullopt;
    r.status = Status::partial_content;
    r.headers.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
    return r;
  }
  if (!set_file_body(r, f.release(), 0, size, is_head)) return std::nullopt;
  return r;
}

Handler static_files(StaticOptions options) {
  auto opts = std::make_shared<StaticOptions>(std::move(options));
  return [opts](Request& req) -> net::awaitable<Response> {
    if (req.method != Verb::get && req.method != Verb::head) {
      Response r(Status::method_not_allowed);
      r.headers.set(http::field::allow, "GET, HEAD");
      co_return r;
    }
    std::error_code ec;
    auto root = fs::canonical(opts->root, ec);
    std::string_view raw = req.path;
    if (raw.starts_with(opts->mount)) raw.remove_prefix(opts->mount.size());
    std::string rel = percent_decode(raw, false);
    std::optional<fs::path> found;
    if (!ec) found = resolve_below(root, rel);
    if (found) {
      auto st = fs::status(*found, ec);
      if (!ec && fs::is_directory(st)) {
        if (auto index = resolve_below(*found, opts->index_file)) {
          if (auto r = file_response(req, *index)) co_return std::move(*r);
        }
        if (opts->listing) {
          std::string url_dir = opts->mount + std::string(raw);
          if (url_dir.empty() || url_dir.back() != '/') url_dir += '/';
          co_return listing(*found, url_dir);
        }
      } else if (!ec && fs::is_regular_file(st)) {
        if (auto r = file_response(req, *found)) co_return std::move(*r);
      }
    }
    if (opts->not_found) co_return co_await opts->not_found(req);
    co_return Response::empty(Status::not_found);
  };
}

}  // namespace brisvane::web
