// The one safe unpacking walk shared by extract_zip and the repacking: entry names checked before
// any file-system access, files created below an opened root without following symlinks, caps.
#pragma once

#include "archive/extract_zip.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::http_server_units::upload::impl {

struct UnpackMode {
  // Names not flagged UTF-8 are decoded to UTF-8 (GB18030, Windows-1252, lossy UTF-8); otherwise
  // their bytes are taken as they are.
  bool decode_names = false;
  // A symlink entry becomes a regular file holding the link text; otherwise it is skipped.
  bool symlinks_as_files = false;
};

// Components of an entry name split on '/' and '\'; nullopt when the name is absolute, has a drive
// letter, a NUL byte or a ".." component.
std::optional<std::vector<std::string>> safe_components(std::string_view name);

// A non-UTF-8 entry name as UTF-8: GB18030, then Windows-1252, then UTF-8 with U+FFFD; a leading
// UTF-8 byte-order mark is dropped. Valid UTF-8 (and so ASCII) comes back unchanged.
std::string decode_entry_name(std::string_view raw);

// Unpacks the zip archive at `archive` below `target_dir` (created when missing). Blocks.
[[nodiscard]] std::optional<UploadError> unpack_blocking(const std::string& archive, const std::string& target_dir,
                                                         const ExtractLimits& limits, const UnpackMode& mode);

// errno as an Io error, with `what` before the system text when not empty.
UploadError os_error(int err, const std::string& what);

}  // namespace brisvane::http_server_units::upload::impl
