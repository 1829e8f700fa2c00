// Unpacking of script packages (zip archives) and the error of the package functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane::http_server_units::upload {

struct UploadError {
  enum class Kind { Io, Zip, Json };
  Kind kind = Kind::Io;
  std::string message;  // the underlying error's own text
  std::string cause;    // the underlying error's debug form

  static UploadError io(std::string message, std::string cause = {});
  static UploadError zip(std::string message, std::string cause = {});
  static UploadError json(std::string message, std::string cause = {});

  // "IO错误: {}", "ZIP错误: {}" or "JSON错误: {}".
  std::string display() const;
  // The variant name and the cause in parentheses, e.g. Zip(Custom { message: ".." }).
  std::string debug() const;
};

struct ExtractLimits {
  std::uint64_t max_total_bytes = 1ull << 30;
  std::uint64_t max_entries = 10'000;
};

// Unpacks every entry of the zip archive below target_dir (created when missing); nullopt on
// success. An entry whose name is absolute or climbs out fails the extraction with Zip; symlink
// and device entries are skipped; existing symlinks below target_dir are never followed. More than
// limits.max_entries entries or limits.max_total_bytes unpacked fail with Zip "解压后文件过大". The first
// failure ends the extraction; what was written stays. Blocks: call from the blocking pool.
[[nodiscard]] std::optional<UploadError> extract_zip(const std::string& archive, const std::string& target_dir,
                                                     const ExtractLimits& limits = {});

}  // namespace brisvane::http_server_units::upload
