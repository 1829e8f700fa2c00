#include "archive/impl/unpack.h"

#include "pub_func/pub_func.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace brisvane::http_server_units::upload::impl {

UploadError os_error(int err, const std::string& what) {
  std::string text = std::strerror(err);
  return UploadError::io(what.empty() ? text : fmt::format("{}: {}", what, text),
                         fmt::format("Os {{ code: {}, message: \"{}\" }}", err, text));
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a) archive_read_free(a);
  }
};

// libarchive converts names flagged UTF-8 to the thread's locale charset; in the "C" locale that
// fails for every non-ASCII name. The walk runs in C.UTF-8, so flagged names arrive intact and
// unflagged ones as their raw bytes.
class Utf8Locale {
 public:
  Utf8Locale() {
    static locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_) uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = nullptr;
};

// Strict conversion to UTF-8; nullopt on any byte the charset does not define.
std::optional<std::string> iconv_strict(const char* charset, std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 4 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  bool ok = r != static_cast<std::size_t>(-1) && src_left == 0;
  if (ok) ok = iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

std::string without_bom(std::string s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
  return s;
}

std::optional<UploadError> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count, Fd& out) {
  Fd cur(::dup(root));
  if (cur.fd < 0) return os_error(errno, "dup");
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = parts[i];
    if (::mkdirat(cur.fd, p.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno, p);
    Fd next(::openat(cur.fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return os_error(errno, p);
    cur = std::move(next);
  }
  out = std::move(cur);
  return std::nullopt;
}

std::optional<UploadError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, "write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

UploadError too_large() { return UploadError::zip("解压后文件过大"); }

}  // namespace

std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty()) return std::vector<std::string>{};
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur == "..") return false;
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  if (!flush()) return std::nullopt;
  return parts;
}

std::string decode_entry_name(std::string_view raw) {
  if (pub_func::is_valid_utf8(raw)) return without_bom(std::string(raw));
  for (const char* charset : {"GB18030", "WINDOWS-1252"}) {
    if (auto s = iconv_strict(charset, raw)) return without_bom(std::move(*s));
  }
  return without_bom(pub_func::utf8_lossy(raw));
}

std::optional<UploadError> unpack_blocking(const std::string& archive_path, const std::string& target_dir,
                                           const ExtractLimits& limits, const UnpackMode& mode) {
  Utf8Locale locale_scope;
  Fd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return os_error(errno, "");

  ArchiveReader reader;
  if (!reader.a) return UploadError::zip("cannot create archive reader");
  archive_read_support_format_zip(reader.a);
  archive_read_support_filter_none(reader.a);
  if (archive_read_open_fd(reader.a, file.fd, 64 * 1024) != ARCHIVE_OK) {
    return UploadError::zip(archive_text(reader.a));
  }

  std::error_code ec;
  std::filesystem::create_directories(target_dir, ec);
  if (ec) return UploadError::io(ec.message(), fmt::format("Os {{ code: {}, message: \"{}\" }}", ec.value(), ec.message()));
  Fd root(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return os_error(errno, target_dir);

  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return UploadError::zip(archive_text(reader.a));
    if (++entries > limits.max_entries) return too_large();
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    std::string name = utf8 ? utf8 : (raw ? raw : "");
    if (mode.decode_names && !utf8 && raw) name = decode_entry_name(raw);
    auto parts = safe_components(name);
    if (!parts) return UploadError::zip(fmt::format("invalid entry name: {}", pub_func::utf8_lossy(name)));

    auto type = archive_entry_filetype(entry);
    bool is_dir = type == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));
    if (is_dir) {
      Fd dir;
      if (auto err = open_dirs(root.fd, *parts, parts->size(), dir)) return err;
      continue;
    }
    bool link_as_file = type == AE_IFLNK && mode.symlinks_as_files;
    if ((type != AE_IFREG && !link_as_file) || parts->empty()) continue;  // links, devices, fifos are never created

    Fd parent;
    if (auto err = open_dirs(root.fd, *parts, parts->size() - 1, parent)) return err;
    Fd out(::openat(parent.fd, parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.fd < 0) return os_error(errno, name);
    if (link_as_file) {
      const char* target = archive_entry_symlink(entry);
      std::string text = target ? target : "";
      total += text.size();
      if (total > limits.max_total_bytes) return too_large();
      if (auto err = write_all(out.fd, text.data(), text.size())) return err;
    }
    for (;;) {
      la_ssize_t n = archive_read_data(reader.a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return UploadError::zip(archive_text(reader.a));
      total += static_cast<std::uint64_t>(n);
      if (total > limits.max_total_bytes) return too_large();
      if (auto err = write_all(out.fd, buf.data(), static_cast<std::size_t>(n))) return err;
    }
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return os_error(errno, name);
  }
  return std::nullopt;
}

}  // namespace brisvane::http_server_units::upload::impl
