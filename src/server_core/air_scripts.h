// The list of the script packages this host can run, with their versions from manifest.json.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace brisvane::http_server {

struct ScriptListReply {
  unsigned status = 200;
  nlohmann::json body;
};

// Archive mode (`archive_mode`): the *.air zip files in `<working_dir>/scripts`; otherwise the
// *.air directories in `air_script_path` (its parent when it is a package itself). Blocks on the
// file system and archives: call it from the blocking pool.
ScriptListReply list_air_scripts_blocking(bool archive_mode, const std::string& air_script_path,
                                          const std::string& working_dir);

// The same for the current settings, under the read lock of the run parameters.
ScriptListReply list_air_scripts_blocking();

// The version of a package: scripts → version when it is a JSON text. manifest.json is read up to
// 1 MiB; failures are logged and give nullopt.
std::optional<std::string> archive_package_version_blocking(const std::string& archive_path,
                                                            const std::string& member_name);
std::optional<std::string> directory_package_version_blocking(const std::string& package_dir);

// A file time as "%Y-%m-%d %H:%M:%S" in the fixed offset UTC+8.
std::string utc8_time_text(std::chrono::sys_seconds time);

inline constexpr std::size_t MANIFEST_LIMIT = 1024 * 1024;

}  // namespace brisvane::http_server
