// The download task of "upgrade_inform": reading the upgrade items, and the one worker thread that
// downloads them (script packages into scripts/, main-program files into bin/) in arrival order.
#pragma once

#include "ipc/ipc.h"
#include "mqtt_server/upgrade/download.h"
#include "pub_vars/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace brisvane {
struct SRunParam;
}

namespace brisvane::mqtt_server::upgrade {

// One element of `data` that passed the checks.
struct UpgradeItem {
  std::string style;  // "script", "exe" or anything else (downloaded and discarded)
  std::string name;
  std::string url;
  std::optional<BasicAuth> auth;
  std::optional<std::string> sha256;  // lower-case hex
};

// The item, or the reason it is skipped (for the log; names escaped, no credentials).
pub_vars::Result<UpgradeItem> read_upgrade_item(const nlohmann::json& element);

// Not empty, not "." or "..", no "/" and no NUL, and every file made from it fits NAME_MAX.
bool is_plain_file_name(std::string_view name);

// `name` when it ends in ".air" in any case, otherwise `name` + ".air".
std::string package_name_for(const std::string& name);

// Repacks a downloaded zip archive into the package `package_name` in scripts/.
using PackageBuilder = std::function<pub_vars::Result<std::string>(const std::filesystem::path& zip,
                                                                   const std::string& package_name)>;

struct UpgradeEnvironment {
  std::filesystem::path scripts_dir = "scripts";
  // bin/ beside the running executable (see default_bin_dir()).
  std::filesystem::path bin_dir;
  PackageBuilder build_package;
  ipc::IpcOptions ipc;
};

// scripts/ of the working directory with the package builder of the uploads, bin/ beside the
// executable, the companion's IPC socket.
UpgradeEnvironment default_environment();

// bin/ in the directory of the running executable, or in the working directory when that cannot
// be determined; absolute.
std::filesystem::path default_bin_dir();

// The download limits of the [upgrade] settings.
DownloadLimits download_limits(const SRunParam& params);

class UpgradeWorker {
 public:
  UpgradeWorker(DownloadLimits limits, UpgradeEnvironment env);
  // Stops and joins (see stop()).
  ~UpgradeWorker();
  UpgradeWorker(const UpgradeWorker&) = delete;
  UpgradeWorker& operator=(const UpgradeWorker&) = delete;

  // Queues the `data` of one command; returns at once. Ignored after stop().
  void submit(nlohmann::json data);

  // No longer the active worker; aborts a running transfer, drops the queued commands and joins the thread. An IPC exchange or
  // package build in progress is finished first.
  void stop();

  // Commands handled completely so far (tests wait on it).
  std::uint64_t completed() const { return completed_.load(); }

 private:
  void run();
  void handle_command(const nlohmann::json& data);
  void handle_item(HttpClient& client, const UpgradeItem& item);

  DownloadLimits limits_;
  UpgradeEnvironment env_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<nlohmann::json> queue_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> completed_{0};
  std::thread thread_;
};

// The worker that the "upgrade_inform" arm hands its `data` to: set by start-up; the worker's
// stop() unsets it.
void set_active_worker(UpgradeWorker* worker);
// Queues `data` on the active worker; false when there is none.
bool submit_upgrade(nlohmann::json data);

}  // namespace brisvane::mqtt_server::upgrade
