#include "logs/log_writer.h"
#include "logs/logs.h"
#include "logs/rolling_file_sink.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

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

// The writer behind a logger, as the service sets it up (the console a file here).
struct WriterRig {
  TempDir dir;
  std::FILE* console = std::tmpfile();
  std::shared_ptr<RollingFileSink> file;
  std::unique_ptr<LogWriter> writer;
  std::shared_ptr<spdlog::logger> log;

  explicit WriterRig(LogWriter::Options options, std::uint64_t max_size = RollingFileSink::DEFAULT_MAX_SIZE) {
    file = std::make_shared<RollingFileSink>(dir.path, max_size, 10);
    options.console = console;
    writer = std::make_unique<LogWriter>(file, options);
    struct Forward final : spdlog::sinks::sink {
      LogWriter* w;
      explicit Forward(LogWriter* writer) : w(writer) {}
      void log(const spdlog::details::log_msg& msg) override { w->write(msg); }
      void flush() override { w->flush(); }
      void set_pattern(const std::string&) override {}
      void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    };
    log = std::make_shared<spdlog::logger>("brisvane::test", std::make_shared<Forward>(writer.get()));
    log->set_level(spdlog::level::debug);
  }
  ~WriterRig() {
    writer.reset();
    std::fclose(console);
  }
  std::string console_text() const {
    std::fflush(console);
    std::rewind(console);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console)) > 0;) out.append(buf, n);
    return out;
  }
  std::string file_text() const {
    std::string all;
    for (int i = 9; i >= 0; --i) all += slurp(file->rolled_path(i));
    return all + slurp(file->current_path());
  }
};

TEST(LogWriterTest, RecordsFromManyThreadsArriveWholeAndInOrderThroughAFullBufferAndRolls) {
  LogWriter::Options options;
  options.capacity = 2048;  // callers wait for the writer again and again
  // About 60 bytes a line, 8,000 lines: the file rolls several times, nothing is deleted.
  WriterRig rig(options, 64 << 10);
  constexpr int THREADS = 8, EACH = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) rig.log->info("thread {} record {:04}", t, i);
    });
  for (auto& th : threads) th.join();
  rig.writer->flush();
  EXPECT_TRUE(std::filesystem::exists(rig.file->rolled_path(2)));

  for (const std::string& text : {rig.file_text(), rig.console_text()}) {
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - INFO: thread (\d) record (\d{4}))");
    std::map<int, int> next;
    std::istringstream in(text);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
    EXPECT_EQ(lines, THREADS * EACH);
  }
}

TEST(LogWriterTest, WarningsAreWrittenAtOnceAndFlushWritesTheRest) {
  LogWriter::Options options;
  options.gather = std::chrono::hours(1);  // only a warning, a flush or the end writes
  WriterRig rig(options);
  rig.log->info("first");  // wakes the writer, which then waits for more
  rig.log->debug("second");
  EXPECT_EQ(rig.file_text(), "");
  rig.log->warn("third");
  ASSERT_TRUE(test::wait_until([&] { return rig.file_text().find("third") != std::string::npos; }, std::chrono::seconds(5)));
  auto text = rig.file_text();
  EXPECT_LT(text.find("first"), text.find("second"));
  EXPECT_LT(text.find("second"), text.find("WARN: third"));

  rig.log->info("fourth");
  rig.writer->flush();
  EXPECT_NE(rig.file_text().find("INFO: fourth\n"), std::string::npos);
  EXPECT_EQ(rig.console_text(), rig.file_text());  // no colour codes off a terminal
}

TEST(LogWriterTest, ColourTerminalLinesAreColouredWhole) {
  LogWriter::Options options;
  options.console_colours = true;
  WriterRig rig(options);
  rig.log->info("ok");
  rig.log->error("bad");
  rig.writer->flush();
  std::regex shape(
      "\x1b\\[32m\\d{4}-[^\n]* - INFO: ok\x1b\\[m\n\x1b\\[31m\x1b\\[1m\\d{4}-[^\n]* - ERROR: bad\x1b\\[m\n");
  EXPECT_TRUE(std::regex_match(rig.console_text(), shape)) << rig.console_text();
  EXPECT_EQ(rig.file_text().find('\x1b'), std::string::npos);
}

// A fatal signal while the writer thread holds a batch (in a child process, the writer stopped for
// good after one of its steps): the handler writes the rest of the batch after what is in the file,
// then the records still waiting, merged from their lanes.
struct CrashCase {
  const char* name;
  std::uint64_t max_size;
  bool (*hold_after)(BatchHandoff::Progress);
  std::vector<std::string> files;  // where the lines end up, oldest first
};

[[noreturn]] void log_then_crash(const fs::path& dir, const CrashCase& c) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::atomic<bool> armed{false}, held{false};
  LogWriter::Options options;
  options.console = std::fopen((dir / "console.txt").c_str(), "w");
  options.gather = std::chrono::hours(1);  // a batch ends with a warning or a flush
  options.after_step = [&](BatchHandoff::Progress p) {
    if (!armed.load() || !c.hold_after(p)) return;
    held.store(true);
    for (;;) ::pause();
  };
  if (!install_writer(std::make_unique<LogWriter>(std::make_shared<RollingFileSink>(dir, c.max_size, 10), options))) {
    std::fprintf(stderr, "a log writer is installed already\n");
    std::_Exit(3);
  }
  catch_fatal_signals();
  auto log = get("brisvane::test");
  for (int i = 0; i < 10; ++i) log->info("line {:02}", i);
  flush();
  armed.store(true);
  for (int i = 10; i < 19; ++i) log->info("line {:02}", i);
  log->warn("line 19");  // ends the batch of lines 10-19
  if (!test::wait_until([&] { return held.load(); }, std::chrono::seconds(5))) std::_Exit(4);
  // A thread of its own for each line: its own lane, so the handler has to merge them by time.
  for (int i = 20; i < 40; ++i) std::thread([&] { log->info("line {:02}", i); }).join();
  std::abort();
}

TEST(LogWriterDeathTest, AFatalSignalLeavesEveryLineOnceAndInOrder) {
  // Lines are 40 bytes: with a 600-byte limit the batch of lines 10-19 rolls the file after line 15.
  const CrashCase cases[] = {
      {"the batch taken, nothing of it written", RollingFileSink::DEFAULT_MAX_SIZE,
       [](BatchHandoff::Progress p) { return p.batch_out && p.file_bytes == 0; }, {"run.log"}},
      {"the batch written up to a roll", 600, [](BatchHandoff::Progress p) { return p.batch_out && p.file_bytes > 0; },
       {"run0.log", "run.log"}},
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i)
    expected.push_back(std::string(i == 19 ? "WARN" : "INFO") + ": line " + (i < 10 ? "0" : "") + std::to_string(i));
  auto lines_of = [](const std::string& text) {
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - (\w+: line \d\d))");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      lines.push_back(std::regex_match(line, m, shape) ? m[1].str() : "not a whole line: " + line);
    }
    return lines;
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EXIT(log_then_crash(dir.path, c), testing::KilledBySignal(SIGABRT), "");
    std::string file;
    for (const std::string& name : c.files) {
      EXPECT_TRUE(fs::exists(dir.path / name)) << name;
      file += slurp(dir.path / name);
    }
    EXPECT_EQ(lines_of(file), expected) << file;
    EXPECT_EQ(lines_of(slurp(dir.path / "console.txt")), expected);
  }
}

}  // namespace
}  // namespace brisvane::logs
