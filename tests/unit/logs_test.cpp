#include "logs/rolling_file_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace brisvane::logs {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "brisvane-logs-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::shared_ptr<spdlog::logger> logger_for(std::shared_ptr<RollingFileSink> sink) {
  auto l = std::make_shared<spdlog::logger>("brisvane::test", sink);
  l->set_level(spdlog::level::debug);
  return l;
}

TEST(LogsTest, FileLinesCarryTimeLevelWordAndMessage) {
  TempDir dir;
  auto sink = std::make_shared<RollingFileSink>(dir.path / "logs");  // creates the directory
  auto log = logger_for(sink);
  log->error("e1");
  log->warn("w1");
  log->info("i1");
  log->debug("d1");
  log->trace("t1");
  std::string text = slurp(dir.path / "logs" / "run.log");  // flushed per record, no explicit flush
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - (ERROR|WARN|INFO|DEBUG): (\w+)\n)");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    seen.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(seen, (std::vector<std::string>{"ERROR e1", "WARN w1", "INFO i1", "DEBUG d1"})) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("t1"), std::string::npos);
}

TEST(LogsTest, RollsIntoTenNumberedFilesNewestFirst) {
  TempDir dir;
  fs::create_directories(dir.path / "logs");
  std::ofstream(dir.path / "logs" / "run.log") << "old content\n";
  // Each record is about 40 bytes; the limit makes every third record roll the file.
  auto sink = std::make_shared<RollingFileSink>(dir.path / "logs", 100);
  auto log = logger_for(sink);
  log->info("first-after-restart");  // appended to the existing file
  EXPECT_EQ(slurp(sink->current_path()).rfind("old content\n", 0), 0u);
  for (int i = 0; i < 60; ++i) log->info("record-{:03}", i);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(sink->rolled_path(i))) << i;
  EXPECT_FALSE(fs::exists(sink->rolled_path(10)));
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path / "logs")) {
    (void)e;
    ++files;
  }
  EXPECT_LE(files, 11u);
  EXPECT_EQ(slurp(sink->rolled_path(0)).find("record-059"), std::string::npos);
  std::string newest = slurp(sink->current_path()) + slurp(sink->rolled_path(0));
  EXPECT_NE(newest.find("record-05"), std::string::npos);
  // The oldest content is gone; run9.log is the oldest file kept.
  std::string all;
  for (int i = 9; i >= 0; --i) all += slurp(sink->rolled_path(i));
  all += slurp(sink->current_path());
  EXPECT_EQ(all.find("old content"), std::string::npos);
  EXPECT_EQ(all.find("record-000"), std::string::npos);
  auto pos_old = all.find("record-0");
  auto pos_last = all.find("record-059");
  EXPECT_LT(pos_old, pos_last);
  // Every rolled file went beyond the limit before it was rolled, never far beyond.
  for (int i = 0; i < 10; ++i) {
    auto sz = fs::file_size(sink->rolled_path(i));
    EXPECT_GT(sz, 100u);
    EXPECT_LT(sz, 200u);
  }
}

TEST(LogsTest, UnwritableDirectoryFailsWithTheCause) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  EXPECT_THROW(RollingFileSink(dir.path / "file" / "logs"), std::runtime_error);
}

}  // namespace
}  // namespace brisvane::logs
