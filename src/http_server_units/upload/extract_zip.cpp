#include "http_server_units/upload/extract_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace brisvane::http_server_units::upload {

UploadError UploadError::io(std::string message, std::string cause) {
  if (cause.empty()) cause = fmt::format("Custom {{ message: \"{}\" }}", message);
  return {Kind::Io, std::move(message), std::move(cause)};
}
UploadError UploadError::zip(std::string message, std::string cause) {
  if (cause.empty()) cause = fmt::format("Custom {{ message: \"{}\" }}", message);
  return {Kind::Zip, std::move(message), std::move(cause)};
}
UploadError UploadError::json(std::string message, std::string cause) {
  if (cause.empty()) cause = fmt::format("Custom {{ message: \"{}\" }}", message);
  return {Kind::Json, std::move(message), std::move(cause)};
}

std::string UploadError::display() const {
  switch (kind) {
    case Kind::Io: return "IO错误: " + message;
    case Kind::Zip: return "ZIP错误: " + message;
    case Kind::Json: return "JSON错误: " + message;
  }
  return message;
}

std::string UploadError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + cause + ")";
    case Kind::Zip: return "Zip(" + cause + ")";
    case Kind::Json: return "Json(" + cause + ")";
  }
  return cause;
}

namespace {

UploadError os_error(int err, const std::string& what) {
  std::string text = std::strerror(err);
  return UploadError::io(what.empty() ? text : fmt::format("{}: {}", what, text),
                         fmt::format("Os {{ code: {}, message: \"{}\" }}", err, text));
}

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

// Splits an entry name into its components; nullopt when it is absolute or climbs out.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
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

// Opens (creating when missing) each directory of `parts` below `root`, never following a symlink.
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

}  // namespace

std::optional<UploadError> extract_zip(const std::string& archive_path, const std::string& target_dir,
                                       const ExtractLimits& limits) {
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
    if (++entries > limits.max_entries) {
      return UploadError::zip(fmt::format("archive holds more than {} entries", limits.max_entries));
    }
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = safe_components(name);
    if (!parts) return UploadError::zip(fmt::format("invalid entry name: {}", name));

    auto type = archive_entry_filetype(entry);
    bool is_dir = type == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));
    if (is_dir) {
      Fd dir;
      if (auto err = open_dirs(root.fd, *parts, parts->size(), dir)) return err;
      continue;
    }
    if (type != AE_IFREG || parts->empty()) continue;  // links, devices, fifos are never created

    Fd parent;
    if (auto err = open_dirs(root.fd, *parts, parts->size() - 1, parent)) return err;
    Fd out(::openat(parent.fd, parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.fd < 0) return os_error(errno, name);
    for (;;) {
      la_ssize_t n = archive_read_data(reader.a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return UploadError::zip(archive_text(reader.a));
      total += static_cast<std::uint64_t>(n);
      if (total > limits.max_total_bytes) {
        return UploadError::zip(fmt::format("archive unpacks to more than {} bytes", limits.max_total_bytes));
      }
      if (auto err = write_all(out.fd, buf.data(), static_cast<std::size_t>(n))) return err;
    }
    if (::close(out.fd) != 0) {
      out.fd = -1;
      return os_error(errno, name);
    }
    out.fd = -1;
  }
  return std::nullopt;
}

}  // namespace brisvane::http_server_units::upload
