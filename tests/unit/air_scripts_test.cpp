// The script package list over real files: zip archives made here (deflate, a zstd member,
// corrupt and misnamed packages, an oversized manifest) and script directories.
#include "logs/logs.h"
#include "server_core/air_scripts.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/time.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

namespace bh = brisvane::http_server;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A zip written by libarchive (deflate).
void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& members) {
  fs::create_directories(p.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, p.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A one-member zip whose member is zstd-compressed (method 93), written byte by byte.
std::string zstd_zip(const std::string& name, const std::string& data) {
  std::string packed(ZSTD_compressBound(data.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 3));
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  std::string z;
  le(z, 0x04034b50, 4); le(z, 63, 2); le(z, 0, 2); le(z, 93, 2); le(z, 0, 2); le(z, 0x21, 2);
  le(z, crc, 4); le(z, packed.size(), 4); le(z, data.size(), 4); le(z, name.size(), 2); le(z, 0, 2);
  z += name + packed;
  auto cd_offset = z.size();
  le(z, 0x02014b50, 4); le(z, 63, 2); le(z, 63, 2); le(z, 0, 2); le(z, 93, 2); le(z, 0, 2); le(z, 0x21, 2);
  le(z, crc, 4); le(z, packed.size(), 4); le(z, data.size(), 4); le(z, name.size(), 2); le(z, 0, 2); le(z, 0, 2);
  le(z, 0, 2); le(z, 0, 2); le(z, 0, 4); le(z, 0, 4);
  z += name;
  auto cd_size = z.size() - cd_offset;
  le(z, 0x06054b50, 4); le(z, 0, 2); le(z, 0, 2); le(z, 1, 2); le(z, 1, 2); le(z, cd_size, 4); le(z, cd_offset, 4);
  le(z, 0, 2);
  return z;
}

void set_mtime(const fs::path& p, long seconds) {
  timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

const std::string MANIFEST = R"({"scripts":{"version":"1.2"}})";
constexpr long MIDNIGHT = 1709251200;  // 2024-03-01 00:00:00 UTC

std::map<std::string, json> by_name(const json& body) {
  std::map<std::string, json> out;
  for (const auto& e : body["scripts"]) out[e["name"]] = e;
  return out;
}

class AirScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("air_scripts_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    brisvane::logs::add_sink(sink_);
  }
  void TearDown() override {
    brisvane::logs::remove_sink(sink_);
    fs::remove_all(root_);
  }
  bool logged(const std::string& start) {
    for (const auto& line : sink_->last_formatted())
      if (line.find(start) != std::string::npos) return true;
    return false;
  }
  fs::path root_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace

TEST_F(AirScripts, ArchiveMode) {
  auto dir = root_ / "scripts";
  write_zip(dir / "good.air", {{"good.air/other.txt", "x"}, {"good.air/manifest.json", MANIFEST}});
  write_file(dir / "zstd.air", zstd_zip("zstd.air/manifest.json", MANIFEST));
  write_file(dir / "corrupt.air", "this is not a zip archive");
  write_zip(dir / "misnamed.air", {{"other.air/manifest.json", MANIFEST}});
  write_zip(dir / "toplevel.air", {{"toplevel.air/manifest.json", R"({"version":"9"})"}});
  write_zip(dir / "numeric.air", {{"numeric.air/manifest.json", R"({"scripts":{"version":3}})"}});
  write_zip(dir / "badjson.air", {{"badjson.air/manifest.json", "{oops"}});
  write_zip(dir / "huge.air", {{"huge.air/manifest.json", std::string(bh::MANIFEST_LIMIT + 10, ' ') + MANIFEST}});
  write_zip(dir / "UPPER.AIR", {{"UPPER.AIR/manifest.json", MANIFEST}});
  write_zip(dir / "copy.air.bak", {{"copy.air.bak/manifest.json", MANIFEST}});
  fs::create_directories(dir / "folder.air");
  fs::create_symlink(dir / "good.air", dir / "link.air");
  set_mtime(dir / "good.air", MIDNIGHT);

  auto reply = bh::list_air_scripts_blocking(true, "/ignored", root_.string());
  ASSERT_EQ(reply.status, 200u) << reply.body.dump();
  auto got = by_name(reply.body);
  EXPECT_EQ(reply.body["count"], got.size());
  EXPECT_EQ(reply.body["msg"], "成功");
  EXPECT_EQ(reply.body["ret"], 0);
  std::map<std::string, json> versions;
  for (const auto& [name, e] : got) versions[name] = e["version"];
  std::map<std::string, json> expected{{"good.air", "1.2"},  {"link.air", nullptr},{"zstd.air", "1.2"},
                                       {"corrupt.air", nullptr}, {"misnamed.air", nullptr}, {"toplevel.air", nullptr},
                                       {"numeric.air", nullptr}, {"badjson.air", nullptr}, {"huge.air", nullptr}};
  EXPECT_EQ(versions, expected);
  EXPECT_EQ(got["good.air"]["last_modified"], "2024-03-01 08:00:00");
  EXPECT_EQ(got["good.air"].dump().find("\"last_modified\""), 1u);
  EXPECT_TRUE(logged("无法打开zip文件: ")) << "corrupt archive";
  EXPECT_TRUE(logged("解析manifest.json失败: badjson.air/manifest.json，错误: "));
  EXPECT_TRUE(logged("读取manifest.json内容失败: huge.air/manifest.json，错误: "));
}

TEST_F(AirScripts, DirectoryMode) {
  auto dir = root_ / "pkgs";
  write_file(dir / "p1.air" / "manifest.json", MANIFEST);
  fs::create_directories(dir / "p2.air");
  write_file(dir / "bad.air" / "manifest.json", "[");
  write_file(dir / "file.air", MANIFEST);
  set_mtime(dir / "p1.air", MIDNIGHT);

  for (const auto& configured : {dir, dir / "p1.air"}) {
    auto reply = bh::list_air_scripts_blocking(false, configured.string(), "/nowhere");
    ASSERT_EQ(reply.status, 200u) << reply.body.dump();
    auto got = by_name(reply.body);
    ASSERT_EQ(got.size(), 3u) << reply.body.dump();
    EXPECT_EQ(got["p1.air"], json::parse(R"({"last_modified":"2024-03-01 08:00:00","name":"p1.air","version":"1.2"})"));
    EXPECT_TRUE(got["p2.air"]["version"].is_null());
    EXPECT_TRUE(got["bad.air"]["version"].is_null());
  }
  EXPECT_TRUE(logged("打开 manifest 失败: " + (dir / "p2.air" / "manifest.json").string() +
                     "，错误: NotFound (exists: false, is_file: false)"));
  EXPECT_TRUE(logged("解析 manifest 失败: " + (dir / "bad.air" / "manifest.json").string()));
}

TEST_F(AirScripts, MissingAndEmptyDirectories) {
  struct Case {
    bool archive_mode;
    std::string configured;
    unsigned status;
    json body;
  };
  fs::create_directories(root_ / "empty");
  const Case cases[] = {
      {true, "", 500, json{{"msg", "指定的脚本目录不存在"}, {"path", (root_ / "scripts").string()}, {"ret", -1}}},
      {false, (root_ / "nope").string(), 500,
       json{{"msg", "指定的脚本目录不存在"}, {"path", (root_ / "nope").string()}, {"ret", -1}}},
      {false, (root_ / "empty").string(), 200, json{{"count", 0}, {"msg", "成功"}, {"ret", 0}, {"scripts", json::array()}}},
  };
  for (const auto& c : cases) {
    auto reply = bh::list_air_scripts_blocking(c.archive_mode, c.configured, root_.string());
    EXPECT_EQ(reply.status, c.status) << c.configured;
    EXPECT_EQ(reply.body, c.body) << c.configured;
  }
  write_file(root_ / "scripts", "a file, not a directory");
  auto reply = bh::list_air_scripts_blocking(true, "", root_.string());
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body["msg"].get<std::string>().rfind("读取目录失败: ", 0), 0u) << reply.body.dump();
}
