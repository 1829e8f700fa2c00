#include "logs/log_writer.h"
#include "logs/logs.h"
#include "logs/rolling_file_sink.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

// A logger in front of `writer`, as the service's loggers are.
std::shared_ptr<spdlog::logger> logger_of(LogWriter& writer) {
  struct Forward final : spdlog::sinks::sink {
    LogWriter* w;
    explicit Forward(LogWriter* writer) : w(writer) {}
    void log(const spdlog::details::log_msg& msg) override { w->write(msg); }
    void flush() override { w->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  };
  auto log = std::make_shared<spdlog::logger>("brisvane::test", std::make_shared<Forward>(&writer));
  log->set_level(spdlog::level::debug);
  return log;
}

// The writer behind a logger, as the service sets it up (the console a file here unless given).
struct WriterRig {
  TempDir dir;
  std::FILE* console;
  std::shared_ptr<RollingFileSink> file;
  std::unique_ptr<LogWriter> writer;
  std::shared_ptr<spdlog::logger> log;

  explicit WriterRig(LogWriter::Options options, std::uint64_t max_size = RollingFileSink::DEFAULT_MAX_SIZE,
                     std::FILE* console_file = std::tmpfile())
      : console(console_file) {
    file = std::make_shared<RollingFileSink>(dir.path, max_size, 10);
    options.console = console;
    writer = std::make_unique<LogWriter>(file, options);
    log = logger_of(*writer);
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


// Reads what the pipe `fd` (non-blocking) holds now.
void read_available(int fd, std::string& into) {
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) into.append(buf, static_cast<std::size_t>(n));
}

TEST(LogWriterTest, AConsoleNeverReadHoldsBackNeitherCallersNorTheFile) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  LogWriter::Options options;
  options.capacity = 256 << 10;        // a writer held by the console would soon hold the callers
  options.console_backlog = 64 << 10;  // the console falls behind by this much, then drops
  WriterRig rig(options, RollingFileSink::DEFAULT_MAX_SIZE, ::fdopen(pipe_fds[1], "w"));
  constexpr int RECORDS = 100000;
  constexpr std::size_t LINE = 46;  // "2026-12-16 20:32:25.123 - INFO: record 000000\n"
  std::atomic<bool> logged{false};
  std::thread caller([&] {
    for (int i = 0; i < RECORDS; ++i) rig.log->info("record {:06}", i);
    logged.store(true);
  });
  const bool in_time = test::wait_until([&] { return logged.load(); }, std::chrono::seconds(60));
  std::string console;
  if (!in_time) test::wait_until([&] { return read_available(pipe_fds[0], console), logged.load(); });  // let it end
  caller.join();
  ASSERT_TRUE(in_time) << "the callers waited for the console";
  ASSERT_TRUE(test::wait_until([&] { return fs::file_size(rig.file->current_path()) >= RECORDS * LINE; }))
      << "the file waited for the console";

  // Read now: the console catches up, and the file names what it missed.
  const std::regex report(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - WARN: 控制台输出丢弃了 (\d+) 行日志)");
  ASSERT_TRUE(test::wait_until([&] {
    read_available(pipe_fds[0], console);
    return rig.file_text().find("控制台输出丢弃了") != std::string::npos;
  }));
  read_available(pipe_fds[0], console);
  std::istringstream file(rig.file_text());
  std::string line;
  for (int i = 0; i < RECORDS && std::getline(file, line); ++i)
    ASSERT_TRUE(line.ends_with(fmt::format(" - INFO: record {:06}", i))) << line;
  std::smatch m;
  ASSERT_TRUE(std::getline(file, line) && std::regex_match(line, m, report)) << line;
  const int dropped = std::stoi(m[1]);
  EXPECT_FALSE(std::getline(file, line)) << "one line for the stall: " << line;

  // The console has whole lines in their order, with a gap of the records it dropped.
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - INFO: record \d{6})");
  std::istringstream in(console);
  int shown = 0, last = -1;
  for (; std::getline(in, line); ++shown) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
    const int i = std::stoi(line.substr(line.size() - 6));
    ASSERT_GT(i, last);
    last = i;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(shown + dropped, RECORDS);
  ::close(pipe_fds[0]);
}

TEST(LogWriterTest, AConsoleStillStalledAtTheEndIsNamedInTheFileOnce) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  LogWriter::Options options;
  options.gather = std::chrono::hours(1);  // only the warning and the end write
  options.console_backlog = 4 << 10;
  WriterRig rig(options, RollingFileSink::DEFAULT_MAX_SIZE, ::fdopen(pipe_fds[1], "w"));
  constexpr int RECORDS = 3000;  // well beyond the pipe and the backlog
  for (int i = 0; i < RECORDS; ++i) rig.log->info("record {:06}", i);
  rig.log->warn("last");
  rig.writer.reset();  // the console has not caught up: the end names what it missed
  std::string console;
  read_available(pipe_fds[0], console);
  ::close(pipe_fds[0]);
  const std::string text = rig.file_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(WARN: last\n.* - WARN: 控制台输出丢弃了 (\d+) 行日志\n$)"))) << text.substr(text.size() - 200);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), RECORDS + 2);
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n') + std::stoi(m[1]), RECORDS + 1);
}

// Writes to `fd` (a pipe, socket or terminal) until it takes nothing, also once the kernel has moved
// on what it took: full when a short look shows no room.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, '-');
  for (int round = 0; round < 1000; ++round) {
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) == 0) break;
  }
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

struct ConsoleEnds {
  int console = -1;  // blocking, as standard output is
  int reader = -1;
};

void open_pty(ConsoleEnds& ends) {
  ends.reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ends.reader, 0);
  ASSERT_EQ(::grantpt(ends.reader), 0);
  ASSERT_EQ(::unlockpt(ends.reader), 0);
  char name[64];
  ASSERT_EQ(::ptsname_r(ends.reader, name, sizeof name), 0);
  ends.console = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ends.console, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(ends.console, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(ends.console, TCSANOW, &t), 0);
}

void open_pipe(ConsoleEnds& ends) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ends = {fds[1], fds[0]};
}

void open_socket(ConsoleEnds& ends) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ends = {fds[0], fds[1]};
}

TEST(PrintBoundedTest, AConsoleThatTakesNothingHoldsTheTextNoLongerThanTheLimit) {
  struct Case {
    const char* name;
    std::function<void(ConsoleEnds&)> open;
    bool read;  // a reader takes everything; else nobody reads
  };
  TempDir dir;
  const Case cases[] = {
      {"a terminal whose reader took a byte and stopped",
       [](ConsoleEnds& ends) {
         open_pty(ends);
         if (::testing::Test::HasFatalFailure()) return;
         fill(ends.console);
         char byte;
         ASSERT_EQ(::read(ends.reader, &byte, 1), 1);
         // Some room, far less than the text: the terminal reports it as room for a write.
         ASSERT_TRUE(test::wait_until([&] {
           pollfd p{ends.console, POLLOUT, 0};
           return ::poll(&p, 1, 0) == 1;
         }));
       },
       false},
      {"a full pipe nobody reads", [](ConsoleEnds& ends) { open_pipe(ends); fill(ends.console); }, false},
      {"a full socket nobody reads", [](ConsoleEnds& ends) { open_socket(ends); fill(ends.console); }, false},
      {"a terminal that is read", open_pty, true},
      {"a pipe that is read", open_pipe, true},
      {"a socket that is read", open_socket, true},
      {"a regular file",
       [&](ConsoleEnds& ends) {
         const auto path = dir.path / "console.txt";
         ends.console = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         ends.reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(ends.console, 0);
         ASSERT_GE(ends.reader, 0);
       },
       true},
  };
  constexpr auto LIMIT = std::chrono::milliseconds(500);
  std::string text(256 << 10, '\0');  // more than any of these consoles holds
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleEnds ends;
    c.open(ends);
    if (HasFatalFailure()) return;
    std::atomic<bool> closed{false};
    std::string got;
    std::thread reader;
    if (c.read) {
      reader = std::thread([&] {
        char buf[1 << 16];
        for (;;) {
          const bool was_closed = closed.load();
          const ssize_t n = ::read(ends.reader, buf, sizeof buf);
          if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
          } else if (n == 0 && !was_closed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a file's end for now
          } else if (n < 0 && errno == EINTR) {
          } else {
            break;  // the end of a pipe or socket, a terminal hung up
          }
        }
      });
    }
    std::atomic<bool> done{false};
    bool written = false;
    auto took = std::chrono::steady_clock::duration::zero();
    std::thread writer([&] {
      const auto start = std::chrono::steady_clock::now();
      written = print_bounded(ends.console, text, LIMIT);
      took = std::chrono::steady_clock::now() - start;
      done.store(true);
    });
    const bool in_time = test::wait_until([&] { return done.load(); }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    if (!in_time) {
      // Held in write(): a reader releases it, so that the test fails instead of hanging.
      ::fcntl(ends.reader, F_SETFL, O_NONBLOCK);
      std::string ignored;
      test::wait_until([&] { return read_available(ends.reader, ignored), done.load(); }, std::chrono::seconds(60));
    }
    writer.join();
    ::close(ends.console);
    closed.store(true);
    if (reader.joinable()) reader.join();
    ::close(ends.reader);
    ASSERT_TRUE(in_time) << "print_bounded waited for the console beyond its limit";
    if (c.read) {
      EXPECT_TRUE(written);
      EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
    } else {
      EXPECT_FALSE(written);
      EXPECT_GE(took, LIMIT);
      EXPECT_LT(took, LIMIT + std::chrono::seconds(2));
    }
  }
}

// Runs `child` in a child process; its wait status, or nothing when it has not ended within a
// minute (it is killed then).
std::optional<int> run_child(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    child();
    std::_Exit(0);
  }
  int status = 0;
  if (test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

pthread_t OTHER_THREAD;

// In the first handler: another thread faults while it has not written anything yet.
void fault_another_thread() {
  ::pthread_kill(OTHER_THREAD, SIGSEGV);
  timespec pause{0, 200'000'000};  // room for that fault to end the process, if it can
  ::nanosleep(&pause, nullptr);
}

// A crash with records waiting (lines 11-19; lines 00-10 are written before).
[[noreturn]] void log_then_fault(const fs::path& dir, int console_fd, bool second_signal) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  LogWriter::Options options;
  options.console = ::fdopen(console_fd, "w");
  options.gather = std::chrono::hours(1);  // a batch ends with a warning
  if (second_signal) options.on_signal_taken = fault_another_thread;
  if (!install_writer(std::make_unique<LogWriter>(std::make_shared<RollingFileSink>(dir), options))) std::_Exit(3);
  catch_fatal_signals();
  auto log = get("brisvane::test");
  for (int i = 0; i < 10; ++i) log->info("line {:02}", i);
  log->warn("line 10");
  if (!test::wait_until([&] { return slurp(dir / "run.log").find("line 10") != std::string::npos; })) std::_Exit(4);
  for (int i = 11; i < 20; ++i) log->info("line {:02}", i);
  std::thread other([] {
    for (;;) ::pause();
  });
  OTHER_THREAD = other.native_handle();
  other.detach();
  std::raise(SIGSEGV);
  std::_Exit(5);
}

TEST(LogWriterDeathTest, ACrashEndsByItsSignalWithTheWaitingRecordsInTheFile) {
  struct Case {
    const char* name;
    bool full_pipe;      // the console a pipe that is full and never read; else a file
    bool second_signal;  // another thread faults while the handler writes
  };
  const Case cases[] = {{"a full console that is never read", true, false},
                        {"a second fatal signal during the handler's writes", false, true}};
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(fmt::format("{}: line {:02}", i == 10 ? "WARN" : "INFO", i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int console_fd = -1, reader = -1;
    if (c.full_pipe) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      reader = fds[0];
      console_fd = fds[1];
      ASSERT_EQ(::fcntl(console_fd, F_SETFL, O_NONBLOCK), 0);
      const std::string fill(4096, 'x');
      while (::write(console_fd, fill.data(), fill.size()) > 0) {
      }
      ASSERT_EQ(::fcntl(console_fd, F_SETFL, 0), 0);
    } else {
      console_fd = ::open((dir.path / "console.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    const auto status = run_child([&] { log_then_fault(dir.path, console_fd, c.second_signal); });
    ::close(console_fd);
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(status.has_value()) << "the process hung";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << "status " << *status;
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir.path / "run.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 26 ? line.substr(26) : line);
    EXPECT_EQ(lines, expected);
  }
}

TEST(LogWriterTest, AFileThatRefusesWritesRollsOnWhatItTookAndNamesWhatItMissed) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);  // the console takes it all at once
  constexpr int RECORDS = 2000;                 // about 80 KiB
  constexpr rlim_t FILE_LIMIT = 16 << 10;       // writes beyond it fail (EFBIG)
  constexpr std::uint64_t ROLL_SIZE = 32 << 10;  // the records handed over go well beyond it
  const auto status = run_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit low{FILE_LIMIT, limit.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &low) != 0) std::_Exit(3);
    LogWriter::Options options;
    options.console = ::fdopen(fds[1], "w");
    auto writer = std::make_unique<LogWriter>(std::make_shared<RollingFileSink>(dir.path, ROLL_SIZE, 10), options);
    auto log = logger_of(*writer);
    for (int i = 0; i < RECORDS; ++i) log->info("record {:04}", i);
    writer->flush();
    ::setrlimit(RLIMIT_FSIZE, &limit);  // room again
    log->info("after");
    writer->flush();
    std::_Exit(0);
  });
  ::close(fds[1]);
  std::string console;
  ::fcntl(fds[0], F_SETFL, 0);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) console.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  EXPECT_FALSE(fs::exists(dir.path / "run0.log")) << "rolled on bytes the file never took";
  std::istringstream file(slurp(dir.path / "run.log"));
  std::string line;
  int whole = 0;
  while (std::getline(file, line) && line.ends_with(fmt::format(" - INFO: record {:04}", whole))) ++whole;
  // The record cut at the limit stays a line of its own; the next lines are whole.
  EXPECT_GT(whole, 0);
  if (line.find("WARN") == std::string::npos) std::getline(file, line);
  EXPECT_TRUE(line.ends_with(fmt::format(" - WARN: 日志文件漏写了 {} 条记录", RECORDS - whole))) << line;
  EXPECT_TRUE(std::getline(file, line) && line.ends_with(" - INFO: after")) << line;
  EXPECT_FALSE(std::getline(file, line)) << line;

  std::size_t failures = 0;
  for (std::size_t at = 0; (at = console.find(" - ERROR: 日志文件写入失败: File too large\n", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_EQ(failures, 1u) << "one console line for the spell";
}

}  // namespace
}  // namespace brisvane::logs
