#include "archive/package.h"

#include "archive/impl/unpack.h"
#include "logs/logs.h"
#include "pub_func/pub_func.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace brisvane::http_server_units::upload {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "brisvane::http_server_units::upload";

std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}

UploadError fs_error(const std::error_code& ec, const std::string& what) {
  return UploadError::io(what.empty() ? ec.message() : fmt::format("{}: {}", what, ec.message()),
                         fmt::format("Os {{ code: {}, message: \"{}\" }}", ec.value(), ec.message()));
}

std::string writer_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// At most `max` bytes of `s`, not cutting a UTF-8 sequence.
std::string cut_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// A private directory under the system's temporary directory, removed with everything in it.
class WorkDir {
 public:
  std::optional<UploadError> create() {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) return fs_error(ec, "temp_directory_path");
    std::string tmpl = (base / "brisvane_pkg_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return impl::os_error(errno, tmpl);
    path_ = tmpl;
    return std::nullopt;
  }
  ~WorkDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The part file of an atomic package write: removed unless committed.
class PartFile {
 public:
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::optional<UploadError> create(const fs::path& dir, const std::string& name) {
    std::string file = ".";
    file += cut_utf8(name, 255 - 13);
    file += ".part.XXXXXX";
    std::string tmpl = (dir / file).string();
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return impl::os_error(errno, tmpl);
    path_ = tmpl;
    ::fchmod(fd_, static_cast<mode_t>(0666 & ~pub_func::current_umask()));
    return std::nullopt;
  }
  int fd() const { return fd_; }
  std::optional<UploadError> commit(const fs::path& target) {
    if (::fsync(fd_) != 0) return impl::os_error(errno, "fsync");
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return impl::os_error(errno, "close");
    if (::rename(path_.c_str(), target.c_str()) != 0) return impl::os_error(errno, target.string());
    path_.clear();
    int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

bool is_single_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

struct PackageNameLock::Slot {
  std::mutex mutex;
  std::size_t users = 0;  // guarded by slots_mutex()
};

namespace {
std::unordered_map<std::string, std::shared_ptr<PackageNameLock::Slot>>& slots() {
  static std::unordered_map<std::string, std::shared_ptr<PackageNameLock::Slot>> map;
  return map;
}
}  // namespace

PackageNameLock::PackageNameLock(const std::string& name) : name_(name) {
  {
    std::lock_guard guard(slots_mutex());
    auto& slot = slots()[name_];
    if (!slot) slot = std::make_shared<Slot>();
    ++slot->users;
    slot_ = slot;
  }
  lock_ = std::unique_lock(slot_->mutex);
}

PackageNameLock::~PackageNameLock() {
  lock_.unlock();
  std::lock_guard guard(slots_mutex());
  if (--slot_->users == 0) slots().erase(name_);
}

struct ZipWriter::Impl {
  archive* a = nullptr;
  bool open = false;
  std::vector<char> buf = std::vector<char>(64 * 1024);
};

ZipWriter::ZipWriter(int fd) : impl_(std::make_unique<Impl>()) {
  impl_->a = archive_write_new();
  if (!impl_->a) return;
  archive_write_set_format_zip(impl_->a);
  archive_write_set_options(impl_->a, "zip:compression=deflate,zip:hdrcharset=UTF-8");
  archive_write_set_bytes_in_last_block(impl_->a, 1);
  impl_->open = archive_write_open_fd(impl_->a, fd) == ARCHIVE_OK;
}

ZipWriter::~ZipWriter() {
  if (impl_->a) archive_write_free(impl_->a);
}

std::optional<UploadError> ZipWriter::finish() {
  if (!impl_->a || !impl_->open) return UploadError::zip("zip writer not open");
  impl_->open = false;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return UploadError::zip(writer_text(impl_->a));
  return std::nullopt;
}

std::optional<UploadError> add_file_to_zip(ZipWriter& writer, const fs::path& path, const fs::path& base,
                                           const EntryOptions& options) {
  auto log = logs::get(LOG_TARGET);
  archive* a = writer.impl_->a;
  if (!a || !writer.impl_->open) return UploadError::zip("zip writer not open");
  std::string relative = path == base ? std::string() : path.lexically_relative(base).generic_string();
  relative = pub_func::utf8_lossy(relative);
  const std::string& entry_name = relative;
  auto mtime = std::chrono::system_clock::to_time_t(options.mtime);

  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return fs_error(ec, path.string());

  if (fs::is_regular_file(st)) {
    log->debug("添加文件到zip: {} -> {}", relative, entry_name);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return impl::os_error(errno, relative);
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) return impl::os_error(errno, relative);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, entry_name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, sb.st_size);
    archive_entry_set_mtime(e, mtime, 0);
    int r = archive_write_header(a, e);
    archive_entry_free(e);
    if (r != ARCHIVE_OK) return UploadError::zip(writer_text(a));
    auto& buf = writer.impl_->buf;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return impl::os_error(errno, relative);
      }
      if (n == 0) break;
      if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) != n) {
        return UploadError::io(writer_text(a));
      }
    }
    return std::nullopt;
  }

  if (!fs::is_directory(st)) return std::nullopt;
  if (path != base && path.filename().stem().string().find("__MACOSX") != std::string::npos) return std::nullopt;
  log->debug("添加目录到zip: {} -> {}", relative, entry_name);
  if (!entry_name.empty()) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, (entry_name + "/").c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, 0);
    archive_entry_set_mtime(e, mtime, 0);
    int r = archive_write_header(a, e);
    archive_entry_free(e);
    if (r != ARCHIVE_OK) return UploadError::zip(writer_text(a));
  }
  fs::directory_iterator it(path, ec);
  if (ec) return fs_error(ec, relative);
  std::vector<fs::path> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) items.push_back(it->path());
  if (ec) return fs_error(ec, relative);
  for (const auto& item : items) {
    if (auto err = add_file_to_zip(writer, item, base, options)) return err;
  }
  return std::nullopt;
}

PackageResult package_zip_file_to_air_with_name(const std::string& source, const std::string& name,
                                                const PackageOptions& options) {
  auto fail = [](UploadError e) { return PackageResult{std::nullopt, std::move(e)}; };
  if (!is_single_file_name(name)) return fail(UploadError::io(fmt::format("invalid package name: {}", name)));

  std::error_code ec;
  fs::create_directories(options.scripts_dir, ec);
  if (ec) return fail(fs_error(ec, options.scripts_dir.string()));

  WorkDir work;
  if (auto err = work.create()) return fail(std::move(*err));
  impl::UnpackMode mode;
  mode.decode_names = true;
  mode.symlinks_as_files = true;
  if (auto err = impl::unpack_blocking(source, work.path().string(), options.limits, mode)) {
    return fail(std::move(*err));
  }

  PackageNameLock lock((options.scripts_dir / name).lexically_normal().string());
  EntryOptions entry_options{std::chrono::system_clock::now()};
  PartFile part;
  if (auto err = part.create(options.scripts_dir, name)) return fail(std::move(*err));
  {
    ZipWriter writer(part.fd());
    if (auto err = add_file_to_zip(writer, work.path(), work.path(), entry_options)) return fail(std::move(*err));
    if (auto err = writer.finish()) return fail(std::move(*err));
  }
  if (auto err = part.commit(options.scripts_dir / name)) return fail(std::move(*err));
  return PackageResult{name, std::nullopt};
}

}  // namespace brisvane::http_server_units::upload
