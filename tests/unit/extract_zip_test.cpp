// Unpacking of script packages: compression methods, hostile entry names and entry kinds, caps.
#include "archive/extract_zip.h"

#include "extract_zip_writer.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using brisvane::http_server_units::upload::ExtractLimits;
using brisvane::http_server_units::upload::extract_zip;
using brisvane::http_server_units::upload::UploadError;

using namespace brisvane::test::zipw;

namespace {

using brisvane::test::read_file;

class ExtractZip : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("extract_zip_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    target_ = root_ / "target";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string archive(const std::vector<Entry>& entries) {
    auto p = root_ / ("a" + std::to_string(counter_++) + ".zip");
    std::ofstream(p, std::ios::binary) << make_zip(entries);
    return p.string();
  }

  fs::path root_;
  fs::path target_;
  int counter_ = 0;
};

TEST_F(ExtractZip, UnpacksEveryCompressionMethodIntoDirectories) {
  std::string big(200'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  auto zip = archive({{"demo.air/", ""},
                      {"demo.air/stored.txt", "plain\n", STORE},
                      {"demo.air/deflate.py", big, DEFLATE},
                      {"demo.air/zstd.bin", big, ZSTD},
                      {"demo.air/xz.bin", big, XZ},
                      {"demo.air/lzma.bin", big, LZMA},
                      {"other/deep/file.txt", "deep", DEFLATE}});
  auto err = extract_zip(zip, target_.string());
  ASSERT_FALSE(err) << err->debug();
  EXPECT_EQ(read_file(target_ / "demo.air/stored.txt"), "plain\n");
  for (const char* name : {"deflate.py", "zstd.bin", "xz.bin", "lzma.bin"}) {
    EXPECT_EQ(read_file(target_ / "demo.air" / name), big) << name;
  }
  EXPECT_EQ(read_file(target_ / "other/deep/file.txt"), "deep");

  // A second unpacking overwrites (and truncates) what the first wrote.
  auto again = archive({{"demo.air/stored.txt", "v2", STORE}});
  ASSERT_FALSE(extract_zip(again, target_.string()));
  EXPECT_EQ(read_file(target_ / "demo.air/stored.txt"), "v2");
}

TEST_F(ExtractZip, RefusesNamesThatLeaveTheTarget) {
  const std::vector<std::string> names = {"../evil.txt", "a/../../evil.txt", "/tmp/evil.txt", "..\\evil.txt",
                                          "a\\..\\..\\evil.txt", "\\evil.txt", "C:/evil.txt", "ok/.."};
  for (const auto& name : names) {
    auto zip = archive({{"first.txt", "1", STORE}, {name, "evil", STORE}, {"after.txt", "2", STORE}});
    auto err = extract_zip(zip, target_.string());
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->kind, UploadError::Kind::Zip) << name;
    EXPECT_TRUE(err->display().starts_with("ZIP错误: ")) << name;
    EXPECT_TRUE(fs::exists(target_ / "first.txt")) << "entries before the failure stay: " << name;
    EXPECT_FALSE(fs::exists(target_ / "after.txt")) << name;
    EXPECT_FALSE(fs::exists(root_ / "evil.txt")) << name;
    fs::remove_all(target_);
  }
}

TEST_F(ExtractZip, NeverCreatesOrFollowsSymlinks) {
  fs::create_directories(root_ / "outside");
  // A symlink entry is skipped.
  auto zip = archive({{"link", "../outside", STORE, 0120777}, {"real.txt", "r", STORE}});
  ASSERT_FALSE(extract_zip(zip, target_.string()));
  EXPECT_FALSE(fs::is_symlink(target_ / "link"));
  EXPECT_FALSE(fs::exists(target_ / "link"));
  EXPECT_TRUE(fs::exists(target_ / "real.txt"));

  // Symlinks already in the target (as a directory or as the file) are not followed.
  fs::create_directory_symlink(root_ / "outside", target_ / "dirlink");
  fs::create_symlink(root_ / "outside" / "victim.txt", target_ / "filelink");
  for (const char* name : {"dirlink/x.txt", "filelink"}) {
    auto z = archive({{name, "payload", STORE}});
    auto err = extract_zip(z, target_.string());
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->kind, UploadError::Kind::Io) << name;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(ExtractZip, CapsEntriesAndUnpackedSize) {
  auto zip = archive({{"a.txt", std::string(1000, 'a'), DEFLATE}, {"b.txt", std::string(1000, 'b'), DEFLATE}});
  ExtractLimits few_entries;
  few_entries.max_entries = 1;
  auto err = extract_zip(zip, target_.string(), few_entries);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, UploadError::Kind::Zip);

  ExtractLimits small;
  small.max_total_bytes = 1500;
  err = extract_zip(zip, (target_ / "2").string(), small);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, UploadError::Kind::Zip);

  EXPECT_FALSE(extract_zip(zip, (target_ / "3").string()));
}

TEST_F(ExtractZip, ReportsIoAndZipErrorsWithTheirTexts) {
  auto missing = extract_zip((root_ / "missing.zip").string(), target_.string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, UploadError::Kind::Io);
  EXPECT_TRUE(missing->display().starts_with("IO错误: "));
  EXPECT_TRUE(missing->debug().starts_with("Io(Os { code: 2"));

  auto junk = root_ / "junk.zip";
  std::ofstream(junk) << "this is not a zip archive at all";
  auto bad = extract_zip(junk.string(), target_.string());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->kind, UploadError::Kind::Zip);
  EXPECT_TRUE(bad->debug().starts_with("Zip("));

  auto empty = archive({});
  EXPECT_FALSE(extract_zip(empty, target_.string()));

  EXPECT_EQ(UploadError::json("bad").display(), "JSON错误: bad");
}

}  // namespace
