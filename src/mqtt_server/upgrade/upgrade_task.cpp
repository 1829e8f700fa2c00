#include "mqtt_server/upgrade/upgrade_task.h"

#include "archive/package.h"
#include "logs/logs.h"
#include "pub_vars/run_params.h"

#include <boost/beast/http/status.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace brisvane::mqtt_server::upgrade {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view DOWNLOAD_SUFFIX = "_download.zip";
constexpr std::uint64_t PROGRESS_THRESHOLD = 1024 * 1024;

auto logger() { return logs::get("brisvane::mqtt_server"); }

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// `text` equals `lower` (lower-case ASCII) when ASCII letters are compared without case.
bool equals_nocase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool ends_with_air_nocase(std::string_view name) {
  return name.size() >= 4 && equals_nocase(name.substr(name.size() - 4), ".air");
}

bool is_https(std::string_view url) { return url.size() >= 8 && equals_nocase(url.substr(0, 8), "https://"); }

std::optional<std::string> parse_sha256(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long code) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  if (reason == "<unknown-status>") return std::to_string(code);
  return std::to_string(code) + " " + std::string(reason);
}

// A download file in its target directory: hidden until committed, removed when dropped, so a
// failed transfer never leaves a partial file nor touches the previous one.
class TempFile {
 public:
  static std::optional<TempFile> create(const fs::path& dir, std::string& error) {
    std::string templ = (dir / ".upgrade-XXXXXX").string();
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
      error = os_error(errno);
      return std::nullopt;
    }
    return TempFile(fd, templ);
  }
  TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1, o.path_.clear(); }
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

  // Flushes the file to disk, closes it and renames it to `target` (replacing it), then flushes
  // the directory entry.
  bool commit(const fs::path& target, mode_t mode, std::string& error) {
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
      error = os_error(errno);
      return false;
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      error = os_error(errno);
      return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      error = os_error(errno);
      return false;
    }
    path_.clear();
    auto parent = target.parent_path();
    int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return true;
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

std::mutex active_mutex;
UpgradeWorker* active_worker = nullptr;

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // The longest file made from the name is the downloaded archive "<name>_download.zip".
  return name.size() + DOWNLOAD_SUFFIX.size() <= NAME_MAX;
}

std::string package_name_for(const std::string& name) {
  return ends_with_air_nocase(name) ? name : name + ".air";
}

pub_vars::Result<UpgradeItem> read_upgrade_item(const json& element) {
  using R = pub_vars::Result<UpgradeItem>;
  if (!element.is_object()) return R::fail("不是JSON对象");
  UpgradeItem item;
  if (auto it = element.find("style"); it != element.end() && it->is_string()) item.style = it->get<std::string>();
  auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return R::fail("缺少name");
  item.name = name->get<std::string>();
  auto url = element.find("publishUrl");
  if (url == element.end() || !url->is_string()) return R::fail("缺少publishUrl");
  item.url = url->get<std::string>();
  if (!is_plain_file_name(item.name)) return R::fail("name不是有效的文件名: " + logs::esc(item.name));

  if (auto it = element.find("sha256"); it != element.end() && !it->is_null()) {
    std::optional<std::string> sha;
    if (it->is_string()) sha = parse_sha256(it->get<std::string>());
    if (!sha) return R::fail("sha256不是64位十六进制文本: " + logs::esc(item.name));
    item.sha256 = std::move(sha);
  }
  if (auto it = element.find("publishAuth"); it != element.end() && it->is_object()) {
    auto type = it->find("authType");
    if (type != it->end() && type->is_string() && type->get<std::string>() == "basic") {
      auto text = [&](const char* key) {
        auto v = it->find(key);
        return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
      };
      item.auth = BasicAuth{text("name"), text("passwd")};
    }
  }
  // Code is never installed from plain http without a checksum: a main program runs here, and so
  // does the Python of a script package, through the runner.
  if (item.style == "exe" && !item.sha256 && !is_https(item.url))
    return R::fail("主程序升级包需要https地址或sha256校验值: " + logs::esc(item.name));
  if (item.style == "script" && !item.sha256 && !is_https(item.url))
    return R::fail("脚本升级包需要https地址或sha256校验值: " + logs::esc(item.name));
  return R::ok(std::move(item));
}

fs::path default_bin_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path() / "bin";
  auto cwd = fs::current_path(ec);
  return ec ? fs::path("bin") : cwd / "bin";
}

UpgradeEnvironment default_environment() {
  UpgradeEnvironment env;
  env.bin_dir = default_bin_dir();
  env.build_package = [dir = env.scripts_dir](const fs::path& zip, const std::string& name) {
    using R = pub_vars::Result<std::string>;
    http_server_units::upload::PackageOptions options;
    options.scripts_dir = dir;
    auto built = http_server_units::upload::package_zip_file_to_air_with_name(zip.string(), name, options);
    if (built) return R::ok(*built.name);
    return R::fail(built.error ? built.error->display() : std::string("打包失败"));
  };
  return env;
}

DownloadLimits download_limits(const SRunParam& p) {
  DownloadLimits l;
  l.connect_timeout = std::chrono::seconds(p.download_connect_timeout_secs);
  l.low_speed_bytes = p.download_low_speed_bytes;
  l.low_speed_time = std::chrono::seconds(p.download_low_speed_secs);
  l.max_bytes = p.download_max_bytes;
  l.progress_interval = std::chrono::milliseconds(p.download_progress_interval_ms);
  l.ca_file = p.download_ca_file;
  return l;
}

UpgradeWorker::UpgradeWorker(DownloadLimits limits, UpgradeEnvironment env)
    : limits_(std::move(limits)), env_(std::move(env)) {
  thread_ = std::thread([this] { run(); });
}

UpgradeWorker::~UpgradeWorker() { stop(); }

void UpgradeWorker::submit(json data) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return;
    queue_.push_back(std::move(data));
  }
  wake_.notify_one();
}

void UpgradeWorker::stop() {
  {
    std::lock_guard lock(active_mutex);
    if (active_worker == this) active_worker = nullptr;
  }
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    dropped = queue_.size();
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (dropped > 0) logger()->info("升级下载任务已停止，{}个未处理的upgrade_inform命令被丢弃", dropped);
}

void UpgradeWorker::run() {
  for (;;) {
    json data;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
      if (stopping_.load()) return;
      data = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      handle_command(data);
    } catch (const std::exception& e) {
      logger()->error("升级下载任务异常: {}", e.what());
    }
    completed_.fetch_add(1);
  }
}

void UpgradeWorker::handle_command(const json& data) {
  auto log = logger();
  if (!data.is_array()) {
    log->warn("upgrade_inform的data不是升级项数组，不做处理");
    return;
  }
  std::error_code ec;
  fs::create_directories(env_.scripts_dir, ec);  // a failure shows when a script item is written

  std::string error;
  auto client = HttpClient::create(error);
  if (!client) {
    log->warn("创建HTTP客户端失败: {}", error);
    return;
  }
  for (std::size_t i = 0; i < data.size() && !stopping_.load(); ++i) {
    auto item = read_upgrade_item(data[i]);
    if (!item) {
      log->warn("跳过第{}个升级项: {}", i + 1, item.error());
      continue;
    }
    handle_item(*client, item.value());
  }
}

void UpgradeWorker::handle_item(HttpClient& client, const UpgradeItem& item) {
  auto log = logger();
  const std::string shown = logs::esc(url_for_log(item.url));
  const bool is_script = item.style == "script";
  const bool is_exe = item.style == "exe";

  std::optional<TempFile> file;
  if (is_script || is_exe) {
    const auto& dir = is_script ? env_.scripts_dir : env_.bin_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string error;
    auto created = TempFile::create(dir, error);
    if (!created) {
      log->warn("写入下载文件失败: {}，URL: {}", error, shown);
      return;
    }
    file.emplace(std::move(*created));
  }

  DownloadRequest request;
  request.url = item.url;
  request.auth = item.auth;
  // Without a checksum the https of a main program or a script must hold for every redirect too.
  request.https_only = (is_exe || is_script) && !item.sha256;
  request.limits = limits_;
  request.sha256 = item.sha256.has_value() && file.has_value();
  request.should_stop = [this] { return stopping_.load(); };
  request.on_progress = [&](std::uint64_t received, std::uint64_t total) {
    if (total > PROGRESS_THRESHOLD) log->info("下载进度: {}/{} 字节，URL: {}", received, total, shown);
    else if (total == 0 && received > PROGRESS_THRESHOLD) log->info("下载进度: {} 字节，URL: {}", received, shown);
  };

  auto out = client.get(request, file ? file->fd() : -1);
  switch (out.error) {
    case DownloadError::none:
      break;
    case DownloadError::request:
      log->warn("请求失败: {}，URL: {}", logs::esc(out.text), shown);
      return;
    case DownloadError::http_status:
      log->warn("下载失败，HTTP状态: {}，URL: {}", status_text(out.status), shown);
      return;
    case DownloadError::body:
      log->warn("下载中断: {}，URL: {}", logs::esc(out.text), shown);
      return;
    case DownloadError::too_large:
      log->warn("下载内容超过上限{}字节，已放弃，URL: {}", limits_.max_bytes, shown);
      return;
    case DownloadError::write:
      log->warn("写入下载文件失败: {}，URL: {}", out.text, shown);
      return;
    case DownloadError::stopped:
      log->info("服务停止，下载已取消，URL: {}", shown);
      return;
  }
  if (!file) {
    log->warn("未知的升级项类型: {}，下载内容已丢弃，URL: {}", logs::esc(item.style), shown);
    return;
  }
  if (item.sha256 && out.sha256 != *item.sha256) {
    log->warn("sha256校验失败: 期望{}，实际{}，URL: {}", *item.sha256, out.sha256, shown);
    return;
  }

  std::string error;
  if (is_script) {
    auto archive = env_.scripts_dir / (item.name + std::string(DOWNLOAD_SUFFIX));
    if (!file->commit(archive, 0644, error)) {
      log->warn("写入下载文件失败: {}，URL: {}", error, shown);
      return;
    }
    auto package = package_name_for(item.name);
    auto built = env_.build_package(archive, package);
    std::error_code ec;
    fs::remove(archive, ec);
    if (built) log->info("成功下载并打包: {} -> {}", shown, logs::esc(package));
    else log->warn("打包失败: {}，URL: {}", logs::esc(built.error()), shown);
    return;
  }

  // Executable as soon as it appears under its name: the companion program runs it.
  auto target = env_.bin_dir / item.name;
  if (!file->commit(target, 0755, error)) {
    log->warn("写入下载文件失败: {}，URL: {}", error, shown);
    return;
  }
  log->info("主程序升级包已下载: {} -> {}", shown, logs::esc(target.string()));
  // Invalid UTF-8 in the path becomes U+FFFD when the frame is written. The answer, and a
  // companion that is not there, change nothing here.
  json message = {{"cmd", "upgrade-main"}, {"packagePath", target.string()}};
  (void)ipc::send_message(message, env_.ipc);
}

void set_active_worker(UpgradeWorker* worker) {
  std::lock_guard lock(active_mutex);
  active_worker = worker;
}

bool submit_upgrade(json data) {
  std::lock_guard lock(active_mutex);
  if (!active_worker) return false;
  active_worker->submit(std::move(data));
  return true;
}

}  // namespace brisvane::mqtt_server::upgrade
