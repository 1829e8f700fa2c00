// Script packages: repacking any zip archive into scripts/<name> (Deflate, UTF-8 names, one mtime),
// written atomically and serialised per package name, and the recursive zip writer it uses.
#pragma once

#include "archive/extract_zip.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brisvane::http_server_units::upload {

// The outcome of a package operation: the package name, or the error.
struct PackageResult {
  std::optional<std::string> name;
  std::optional<UploadError> error;
  explicit operator bool() const { return name.has_value(); }
};

struct PackageOptions {
  std::filesystem::path scripts_dir = "scripts";  // relative to the working directory
  ExtractLimits limits;                            // caps of the unpacking step
};

// Holds the write lock of one key (a package path); the same package is written by one caller at a
// time (HTTP uploads and the upgrade download alike). Different keys do not wait for each other.
class PackageNameLock {
 public:
  explicit PackageNameLock(const std::string& name);
  ~PackageNameLock();
  PackageNameLock(const PackageNameLock&) = delete;
  PackageNameLock& operator=(const PackageNameLock&) = delete;

  struct Slot;

 private:
  std::string name_;
  std::shared_ptr<Slot> slot_;
  std::unique_lock<std::mutex> lock_;
};

// Repacks the zip archive `source` into `scripts_dir`/`name` and returns `name`. Creates scripts_dir
// when missing; unpacks into a private temporary directory (removed before returning), then writes
// every file and directory below it depth first in listing order (directories named *__MACOSX* up to
// their last extension left out), Deflate, names flagged UTF-8, every entry with the mtime taken when
// writing begins. The package is written as scripts_dir/.<name>.part.XXXXXX, fsynced and renamed
// over scripts_dir/<name>, so a reader sees the old or the new package and a failure leaves the old
// one untouched. Writing holds PackageNameLock on scripts_dir/name. `name` must be one file name (not
// empty, ".", ".." nor holding '/' or NUL): Io before anything is written. The source is never
// changed. Blocks: call from the blocking pool.
PackageResult package_zip_file_to_air_with_name(const std::string& source, const std::string& name,
                                                const PackageOptions& options = {});

// An open zip writer on a file descriptor (Deflate, names flagged UTF-8).
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Writes the central directory; Zip on failure.
  std::optional<UploadError> finish();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct EntryOptions {
  std::chrono::system_clock::time_point mtime;
};

// Adds `path` (at or below `base`) to the writer: a regular file as one entry, a directory as a
// directory entry (none for `base` itself) followed by everything below it, in listing order.
// Anything else is skipped. Zip for a writer error on an entry, Io for reading files and listing
// directories; the first error ends the walk.
std::optional<UploadError> add_file_to_zip(ZipWriter& writer, const std::filesystem::path& path,
                                           const std::filesystem::path& base, const EntryOptions& options);

}  // namespace brisvane::http_server_units::upload
