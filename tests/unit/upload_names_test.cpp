// Upload names (sanitising, cutting, package names) and the sweep of old extraction directories.
#include "http_server_units/upload/upload_handlers.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using brisvane::http_server_units::upload::package_name_for;
using brisvane::http_server_units::upload::sanitize_upload_name;
using brisvane::http_server_units::upload::sweep_extract_dirs_blocking;

namespace {

TEST(UploadNames, SanitisedTemporaryAndPackageNames) {
  std::string han;
  for (int i = 0; i < 120; ++i) han += "中";
  struct Case {
    std::string upload;
    std::string sanitized;
    std::string package;
  };
  const std::vector<Case> cases = {
      {"Demo.ZIP", "Demo.ZIP", "Demo.air"},
      {"demo.tar.zip", "demo.tar.zip", "demo.tar.air"},
      {"a:b?.zip", "ab.zip", "ab.air"},
      {"/etc/pa<s>s|w*d\"\\.zip", "etcpasswd.zip", "etcpasswd.air"},
      {"a\x01" "b\xc2\x85" "c\x1f.zip", "abc.zip", "abc.air"},
      {".zip", ".zip", ".zip.air"},
      {"..zip", "..zip", "..air"},
      {"...", "", ".air"},
      {"\xff.zip", "\xEF\xBF\xBD.zip", "\xEF\xBF\xBD.air"},
      {std::string(300, 'L') + ".zip", std::string(246, 'L') + ".zip", std::string(246, 'L') + ".air"},
      {han + ".ZIP", han.substr(0, 246) + ".ZIP", han.substr(0, 246) + ".air"},
  };
  for (const auto& c : cases) {
    auto s = sanitize_upload_name(c.upload);
    EXPECT_EQ(s, c.sanitized) << c.upload;
    EXPECT_LE(("temp_" + s).size(), 255u) << c.upload;
    EXPECT_EQ(package_name_for(s), c.package) << c.upload;
  }
}

TEST(UploadSweep, RemovesOnlyOldExtractionDirectories) {
  auto root = fs::temp_directory_path() / ("sweep_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
  auto tmp = root / "tmp";
  auto now = fs::file_time_type::clock::now();
  for (const char* d : {"brisvane_extract_old", "brisvane_extract_new", "other_old"}) brisvane::test::write_file(tmp / d / "f", "x");
  brisvane::test::write_file(root / "outside" / "keep", "k");
  fs::create_directory_symlink(root / "outside", tmp / "brisvane_extract_link");
  fs::last_write_time(tmp / "brisvane_extract_old", now - std::chrono::hours(2));
  fs::last_write_time(tmp / "other_old", now - std::chrono::hours(2));
  fs::last_write_time(root / "outside", now - std::chrono::hours(2));

  EXPECT_EQ(sweep_extract_dirs_blocking(tmp, std::chrono::hours(1), now), 1u);
  EXPECT_FALSE(fs::exists(tmp / "brisvane_extract_old"));
  EXPECT_TRUE(fs::exists(tmp / "brisvane_extract_new/f"));
  EXPECT_TRUE(fs::exists(tmp / "other_old/f"));
  EXPECT_TRUE(fs::exists(root / "outside/keep"));
  // Later, the newer one goes too.
  EXPECT_EQ(sweep_extract_dirs_blocking(tmp, std::chrono::hours(1), now + std::chrono::hours(2)), 1u);
  EXPECT_FALSE(fs::exists(tmp / "brisvane_extract_new"));
  fs::remove_all(root);
}

}  // namespace
