#include "server_core/air_scripts.h"

#include "logs/logs.h"
#include "pub_vars/run_params.h"
#include "server_core/device_scan_once.h"
#include "server_core/device_text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace brisvane::http_server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return logs::get("brisvane::http_server"); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    default: return "Uncategorized";
  }
}

std::optional<std::string> version_of(const json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) return std::nullopt;
  auto version = scripts->find("version");
  if (version == scripts->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

bool is_valid_utf8(const std::string& s) { return mqtt_server::utf8_lossy(s) == s; }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error_text(archive* a) {
  const char* text = archive_error_string(a);
  int err = archive_errno(a);
  return fmt::format("{} (code {})", text ? text : "unknown archive error", err);
}

ScriptListReply not_found(const std::string& dir) {
  return {500, json{{"msg", "指定的脚本目录不存在"}, {"path", dir}, {"ret", -1}}};
}

ScriptListReply list_packages(const std::string& dir, bool want_files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {500, json{{"msg", "读取目录失败: " + os_error_text(ec.value())}, {"ret", -1}}};
  json scripts = json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".air") continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (want_files ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    std::string name = path.filename().string();
    if (!is_valid_utf8(name)) continue;
    auto version = want_files ? archive_package_version_blocking(path.string(), name + "/manifest.json")
                              : directory_package_version_blocking(path.string());
    json entry;
    entry["last_modified"] = utc8_time_text(std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)));
    entry["name"] = name;
    entry["version"] = version ? json(*version) : json(nullptr);
    scripts.push_back(std::move(entry));
  }
  json body{{"msg", "成功"}, {"ret", 0}};
  body["count"] = scripts.size();
  body["scripts"] = std::move(scripts);
  return {200, std::move(body)};
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return ".";
  std::string text = cwd.string();
  return is_valid_utf8(text) ? text : std::string(".");
}

}  // namespace

std::string utc8_time_text(std::chrono::sys_seconds time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time + std::chrono::hours(8));
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "1970-01-01 08:00:00";
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text, n);
}

std::optional<std::string> archive_package_version_blocking(const std::string& archive_path,
                                                            const std::string& member_name) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger()->error("无法打开文件: {}，错误: {}", logs::esc(archive_path), os_error_text(errno));
    return std::nullopt;
  }
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    logger()->error("无法打开zip文件: {}，错误: {}", logs::esc(archive_path), logs::esc(archive_error_text(a.get())));
    ::close(fd);
    return std::nullopt;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fd_closer{fd};

  archive_entry* entry = nullptr;
  bool found = false;
  bool first = true;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (first) {
        logger()->error("无法打开zip文件: {}，错误: {}", logs::esc(archive_path), logs::esc(archive_error_text(a.get())));
        return std::nullopt;
      }
      break;
    }
    first = false;
    const char* name = archive_entry_pathname(entry);
    if (name && member_name == name) {
      found = true;
      break;
    }
  }
  if (!found) {
    logger()->debug("未找到manifest.json文件: {}，错误: specified file not found in archive", logs::esc(member_name));
    return std::nullopt;
  }

  std::string text;
  char buffer[8192];
  while (true) {
    la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      logger()->error("读取manifest.json内容失败: {}，错误: {}", logs::esc(member_name),
                      logs::esc(archive_error_text(a.get())));
      return std::nullopt;
    }
    // A manifest is a few hundred bytes; a huge member must not fill the memory.
    if (text.size() + static_cast<std::size_t>(n) > MANIFEST_LIMIT) {
      logger()->error("读取manifest.json内容失败: {}，错误: manifest.json is larger than 1 MiB",
                      logs::esc(member_name));
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  json manifest;
  try {
    manifest = json::parse(text);
  } catch (const json::exception& e) {
    logger()->error("解析manifest.json失败: {}，错误: {}", logs::esc(member_name), logs::esc(e.what()));
    return std::nullopt;
  }
  auto version = version_of(manifest);
  logger()->debug("从manifest.json获取到版本: {}", logs::esc(debug_optional(version)));
  return version;
}

std::optional<std::string> directory_package_version_blocking(const std::string& package_dir) {
  std::string path = (fs::path(package_dir) / "manifest.json").string();
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (!in || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = errno;
    if (in && S_ISDIR(st.st_mode)) err = EISDIR;
    bool exists = ::stat(path.c_str(), &st) == 0;
    logger()->error("打开 manifest 失败: {}，错误: {} (exists: {}, is_file: {})", logs::esc(path), os_error_kind(err),
                    exists, exists && S_ISREG(st.st_mode));
    return std::nullopt;
  }
  logger()->debug("打开 manifest 成功: {}", logs::esc(path));
  std::string text;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    if (text.size() + static_cast<std::size_t>(in.gcount()) > MANIFEST_LIMIT) {
      logger()->error("解析 manifest 失败: {}，错误: manifest.json is larger than 1 MiB", logs::esc(path));
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  json manifest;
  try {
    manifest = json::parse(text);
  } catch (const json::exception& e) {
    logger()->error("解析 manifest 失败: {}，错误: {}", logs::esc(path), logs::esc(e.what()));
    return std::nullopt;
  }
  return version_of(manifest);
}

ScriptListReply list_air_scripts_blocking(bool archive_mode, const std::string& air_script_path,
                                          const std::string& working_dir) {
  if (archive_mode) {
    std::string dir = (fs::path(working_dir) / "scripts").string();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return not_found(dir);
    return list_packages(dir, true);
  }
  fs::path dir(air_script_path);
  std::error_code ec;
  if (dir.extension() == ".air" && fs::is_directory(dir, ec)) dir = dir.parent_path();
  if (!fs::is_directory(dir, ec)) return not_found(dir.string());
  return list_packages(dir.string(), false);
}

ScriptListReply list_air_scripts_blocking() {
  std::string cwd = working_directory();
  return RUN_PARAMS().read([&](const SRunParam& p) {
    return list_air_scripts_blocking(p.air_script_path_was_empty, p.air_script_path, cwd);
  });
}

}  // namespace brisvane::http_server
