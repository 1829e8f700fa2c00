// Repacking archives into script packages: methods, names, order, the __MACOSX rule, hostile
// entries, caps, atomic replacement under concurrent readers, the package-name rules.
#include "archive/package.h"

#include "extract_zip_writer.h"
#include "support/files.h"
#include "zip_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using brisvane::http_server_units::upload::extract_zip;
using brisvane::http_server_units::upload::package_zip_file_to_air_with_name;
using brisvane::http_server_units::upload::PackageOptions;
using brisvane::http_server_units::upload::UploadError;
using brisvane::test::read_file;
using brisvane::test::write_file;
using namespace brisvane::test::zipw;
using brisvane::test::zipr::central_directory;

namespace {

// While set, every umask(2) call of this process also creates a file here, as another thread could
// at that moment, and keeps the mode the file got.
std::atomic<const char*> umask_probe_dir{nullptr};
std::mutex umask_probe_mutex;
std::vector<mode_t> umask_probe_modes;

}  // namespace

// Replaces the C library's umask in this test program (the code under test links statically).
extern "C" mode_t umask(mode_t mask) noexcept {
  auto old = static_cast<mode_t>(::syscall(SYS_umask, mask));
  if (const char* dir = umask_probe_dir.load()) {
    std::lock_guard lock(umask_probe_mutex);
    auto path = std::string(dir) + "/probe" + std::to_string(umask_probe_modes.size());
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) umask_probe_modes.push_back(st.st_mode & 07777);
    if (fd >= 0) ::close(fd);
  }
  return old;
}

namespace {

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("package_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    options_.scripts_dir = root_ / "scripts";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string archive(const std::vector<Entry>& entries) {
    auto p = root_ / ("src" + std::to_string(counter_++) + ".zip");
    write_file(p, make_zip(entries));
    return p.string();
  }
  std::vector<std::string> names(const std::string& package) {
    auto cd = central_directory(read_file(options_.scripts_dir / package));
    std::vector<std::string> out;
    if (cd)
      for (const auto& e : *cd) out.push_back(e.name);
    return out;
  }
  // Files left in scripts besides the packages.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(options_.scripts_dir))
      if (e.path().extension() != ".air") out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root_;
  PackageOptions options_;
  int counter_ = 0;
};

TEST_F(Package, RepacksEveryMethodAsDeflateWithUtf8NamesAndOneTime) {
  std::string big(100'000, 'q');
  for (std::size_t i = 0; i < big.size(); i += 5) big[i] = char('a' + i % 26);
  auto src = archive({{"demo.air/", ""},
                      {"demo.air/manifest.json", R"({"version":"1.2"})", STORE},
                      {"demo.air/d.py", big, DEFLATE},
                      {"demo.air/z.bin", big, ZSTD},
                      {"demo.air/x.bin", big, XZ},
                      {"demo.air/l.bin", big, LZMA},
                      {"demo.air/\xd6\xd0\xce\xc4.txt", "gb", STORE},           // GB18030, not flagged
                      {"demo.air/caf\xe9.txt", "cp", STORE},  // not GB18030 (no trail byte): Windows-1252
                      {"demo.air/\xe6\x97\xa5.txt", "u8", STORE, 0100644, 0x800}});  // flagged UTF-8
  auto r = package_zip_file_to_air_with_name(src, "demo.air", options_);
  ASSERT_TRUE(r) << r.error->debug();
  EXPECT_EQ(*r.name, "demo.air");

  auto cd = central_directory(read_file(options_.scripts_dir / "demo.air"));
  ASSERT_TRUE(cd);
  std::set<std::string> got;
  for (const auto& e : *cd) {
    got.insert(e.name);
    bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      EXPECT_TRUE(e.flags & 0x800) << e.name;
    }
    if (e.name.back() != '/') {
      EXPECT_EQ(e.method, 8) << e.name;
    }
    EXPECT_EQ(e.dos_time, cd->front().dos_time) << e.name;
  }
  EXPECT_EQ(got, (std::set<std::string>{"demo.air/", "demo.air/manifest.json", "demo.air/d.py", "demo.air/z.bin",
                                        "demo.air/x.bin", "demo.air/l.bin", "demo.air/中文.txt",
                                        "demo.air/caf\xc3\xa9.txt", "demo.air/日.txt"}));
  EXPECT_EQ(cd->front().name, "demo.air/");

  auto out = root_ / "out";
  ASSERT_FALSE(extract_zip((options_.scripts_dir / "demo.air").string(), out.string()));
  for (const char* n : {"d.py", "z.bin", "x.bin", "l.bin"}) EXPECT_EQ(read_file(out / "demo.air" / n), big) << n;
  EXPECT_EQ(read_file(out / "demo.air/中文.txt"), "gb");
  EXPECT_TRUE(strays().empty());
}

TEST_F(Package, ListsDepthFirstAndDropsMacosxDirectories) {
  auto src = archive({{"__MACOSX/demo.air/._manifest.json", "junk"},
                      {"a/b/c/deep.txt", "d"},
                      {"a/top.txt", "t"},
                      {"keep.__MACOSX/k.txt", "k"},
                      {"__MACOSX.old/x.txt", "x"},
                      {"empty/", ""},
                      {"link", "a/top.txt", STORE, 0120777}});
  auto r = package_zip_file_to_air_with_name(src, "p.air", options_);
  ASSERT_TRUE(r) << r.error->debug();
  auto list = names("p.air");
  std::set<std::string> got(list.begin(), list.end());
  EXPECT_EQ(got, (std::set<std::string>{"a/", "a/b/", "a/b/c/", "a/b/c/deep.txt", "a/top.txt", "keep.__MACOSX/",
                                        "keep.__MACOSX/k.txt", "empty/", "link"}));
  // Every directory comes before what it holds, and a subtree is not interrupted by its siblings.
  auto pos = [&](const std::string& n) { return std::find(list.begin(), list.end(), n) - list.begin(); };
  EXPECT_LT(pos("a/"), pos("a/b/"));
  EXPECT_LT(pos("a/b/"), pos("a/b/c/deep.txt"));
  EXPECT_EQ(pos("a/b/c/") + 1, pos("a/b/c/deep.txt"));
  // A symlink member is stored as a regular file holding its link text.
  auto out = root_ / "out";
  ASSERT_FALSE(extract_zip((options_.scripts_dir / "p.air").string(), out.string()));
  EXPECT_FALSE(fs::is_symlink(out / "link"));
  EXPECT_EQ(read_file(out / "link"), "a/top.txt");

  auto empty = package_zip_file_to_air_with_name(archive({}), "empty.air", options_);
  ASSERT_TRUE(empty);
  auto cd = central_directory(read_file(options_.scripts_dir / "empty.air"));
  ASSERT_TRUE(cd);
  EXPECT_TRUE(cd->empty());
}

TEST_F(Package, FailuresLeaveTheOldPackageAndNoPartFile) {
  ASSERT_TRUE(package_zip_file_to_air_with_name(archive({{"old/keep.txt", "old"}}), "demo.air", options_));
  const auto before = read_file(options_.scripts_dir / "demo.air");

  auto junk = root_ / "junk.zip";
  write_file(junk, "not a zip at all");
  PackageOptions tiny = options_;
  tiny.limits.max_total_bytes = 1000;
  PackageOptions few = options_;
  few.limits.max_entries = 2;
  struct Case {
    std::string source;
    PackageOptions options;
    UploadError::Kind kind;
    std::string text;  // prefix of the shown text
  };
  const std::vector<Case> cases = {
      {archive({{"ok.txt", "1"}, {"../evil.txt", "e"}}), options_, UploadError::Kind::Zip, "ZIP错误: invalid entry name"},
      {archive({{"/abs.txt", "e"}}), options_, UploadError::Kind::Zip, "ZIP错误: "},
      {archive({{"a\\..\\..\\evil.txt", "e"}}), options_, UploadError::Kind::Zip, "ZIP错误: "},
      {archive({{"C:\\evil.txt", "e"}}), options_, UploadError::Kind::Zip, "ZIP错误: "},
      {archive({{"bomb.bin", std::string(200'000, '\0'), DEFLATE}}), tiny, UploadError::Kind::Zip,
       "ZIP错误: 解压后文件过大"},
      {archive({{"1", "1"}, {"2", "2"}, {"3", "3"}}), few, UploadError::Kind::Zip, "ZIP错误: 解压后文件过大"},
      {junk.string(), options_, UploadError::Kind::Zip, "ZIP错误: "},
      {(root_ / "missing.zip").string(), options_, UploadError::Kind::Io, "IO错误: "},
  };
  for (const auto& c : cases) {
    auto r = package_zip_file_to_air_with_name(c.source, "demo.air", c.options);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error->kind, c.kind) << c.source;
    EXPECT_TRUE(r.error->display().starts_with(c.text)) << r.error->display();
    EXPECT_EQ(read_file(options_.scripts_dir / "demo.air"), before) << c.source;
  }
  EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  EXPECT_TRUE(strays().empty());

  // A package name that is not one file name is refused before anything is written.
  auto good = archive({{"a.txt", "a"}});
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "x/y.air", "../up.air", std::string("n\0ul.air", 8)}) {
    auto r = package_zip_file_to_air_with_name(good, name, options_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error->kind, UploadError::Kind::Io) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "up.air"));
  EXPECT_EQ(std::distance(fs::directory_iterator(options_.scripts_dir), fs::directory_iterator()), 1);
}

TEST_F(Package, WritingNeverOpensTheUmaskForOtherThreads) {
  const mode_t saved = ::umask(022);
  auto probes = root_ / "probes";
  fs::create_directories(probes);
  const std::string probe_dir = probes.string();
  umask_probe_dir.store(probe_dir.c_str());
  auto r = package_zip_file_to_air_with_name(archive({{"demo.air/a.py", "print(1)"}}), "demo.air", options_);
  umask_probe_dir.store(nullptr);
  ::umask(saved);
  ASSERT_TRUE(r) << r.error->debug();
  // A file created by another thread meanwhile keeps the process's mask: never group or world writable.
  for (mode_t mode : umask_probe_modes) EXPECT_EQ(mode & 022, 0u) << std::oct << mode;
  umask_probe_modes.clear();
  // The package itself gets 0666 less the mask.
  EXPECT_EQ(fs::status(options_.scripts_dir / "demo.air").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Package, ConcurrentWritersOfOneNameNeverShowAHalfPackage) {
  std::string big(300'000, 'z');
  for (std::size_t i = 0; i < big.size(); i += 3) big[i] = char(i * 7);
  const std::vector<std::string> sources = {archive({{"v/one.txt", big}}), archive({{"v/two.txt", big + big}})};
  ASSERT_TRUE(package_zip_file_to_air_with_name(sources[0], "race.air", options_));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto cd = central_directory(read_file(options_.scripts_dir / "race.air"));
      if (!cd || cd->size() != 2) ++bad;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 6; ++i)
        if (!package_zip_file_to_air_with_name(sources[(w + i) % 2], "race.air", options_)) ++failures;
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_TRUE(strays().empty());
}

}  // namespace
