// The child of a run and its output capture, without the registry: bytes, tails, environment,
// process group, reaping.
#include "task_scheduler/test_child.h"
#include "support/files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ts = brisvane::task_scheduler;
using brisvane::task_manager::CHILD_PROCESSES;
using brisvane::task_manager::LiveRun;

namespace {

using brisvane::test::read_file;

struct Captured {
  std::string console;
  std::deque<std::string> tail;
  int status = -1;
  int pid = -1;
  bool was_listed = false;
};

// Runs `cmd` as a run's child and captures both pipes into one console file.
Captured run_and_capture(const std::string& cmd, const fs::path& console) {
  net::io_context io;
  Captured out;
  auto spawned = ts::spawn_script_child(cmd);
  EXPECT_TRUE(spawned.child) << spawned.error;
  if (!spawned.child) return out;
  auto child = *spawned.child;
  out.pid = child.pid;
  {
    std::lock_guard lock(CHILD_PROCESSES().mutex);
    for (auto& p : CHILD_PROCESSES().pids) out.was_listed |= p == std::uint32_t(child.pid);
  }
  auto live = std::make_shared<LiveRun>();
  live->pid = child.pid;
  live->exited = false;
  auto tail = std::make_shared<ts::StderrTail>();
  net::co_spawn(io,
                ts::capture_output(net::posix::stream_descriptor(io, child.out_fd), ts::OutputStream::Stdout,
                                   ts::open_console_log(console.string()), console.string(), false, nullptr),
                net::detached);
  net::co_spawn(io,
                ts::capture_output(net::posix::stream_descriptor(io, child.err_fd), ts::OutputStream::Stderr,
                                   ts::open_console_log(console.string()), console.string(), false, tail),
                net::detached);
  net::co_spawn(io, ts::wait_child(live, child.pid), [&](std::exception_ptr, ts::ChildExit e) { out.status = e.status; });
  io.run();
  out.console = read_file(console);
  out.tail = tail->copy();
  EXPECT_TRUE(live->exited);
  return out;
}

class ExecCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("exec_capture_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ExecCapture, KeepsBytesExactlyAndReadsPastInvalidUtf8) {
  // A non-UTF-8 line in the middle must not end the reader (and kill the writer with SIGPIPE).
  auto c = run_and_capture("printf 'one\\n\\377\\376 bad\\nthree\\n'; i=0; while [ $i -lt 2000 ]; do "
                           "echo \"line $i\"; i=$((i+1)); done; printf 'last without end'",
                           dir_ / "console.log");
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  std::string expected = "one\n\xff\xfe bad\nthree\n";
  for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "last without end";
  EXPECT_EQ(c.console, expected);
  EXPECT_TRUE(c.was_listed);
  std::lock_guard lock(CHILD_PROCESSES().mutex);
  for (auto& p : CHILD_PROCESSES().pids) EXPECT_NE(p, std::uint32_t(c.pid)) << "a reaped child stays listed";
}

TEST_F(ExecCapture, StderrTailHoldsTheLastTenLines) {
  auto c = run_and_capture("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo \"err $i\" >&2; done; exit 1",
                           dir_ / "console.log");
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 1);
  ASSERT_EQ(c.tail.size(), 10u);
  EXPECT_EQ(c.tail.front(), "err 6\n");
  EXPECT_EQ(c.tail.back(), "err 15\n");
}

TEST_F(ExecCapture, ChildHasItsOwnGroupDefaultSignalsAndNoEncryptionKey) {
  ::setenv("BRISVANE_ENCRYPTION_KEY", "secret-key-value", 1);
  ::setenv("EXEC_CAPTURE_MARK", "kept", 1);
  // The service ignores SIGPIPE; the child must not inherit that.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto c = run_and_capture(
      "echo \"key=${BRISVANE_ENCRYPTION_KEY:-unset} mark=$EXEC_CAPTURE_MARK\"; "
      "echo \"pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$\"; "
      "grep SigIgn /proc/self/status",
      dir_ / "console.log");
  ::sigaction(SIGPIPE, &old, nullptr);
  ::unsetenv("BRISVANE_ENCRYPTION_KEY");
  EXPECT_NE(c.console.find("key=unset mark=kept\n"), std::string::npos) << c.console;
  EXPECT_NE(c.console.find("pgid=" + std::to_string(c.pid) + " pid=" + std::to_string(c.pid)), std::string::npos)
      << c.console;
  // SigIgn is a hex mask; SIGPIPE is bit 13 (0x1000).
  auto pos = c.console.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long mask = std::strtoull(c.console.c_str() + pos + 7, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(ExecCapture, KillReachesOrphanedGroupMembersAndSkipsEndedRuns) {
  // The runner's grandchild ignores TERM and has left the tree (its parent is gone).
  auto spawned = ts::spawn_script_child("(trap '' TERM; sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " +
                                        (dir_ / "orphan").string() + "); trap '' TERM; sleep 30");
  ASSERT_TRUE(spawned.child);
  auto child = *spawned.child;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(dir_ / "orphan") && !read_file(dir_ / "orphan").empty()) return true;
      ::usleep(20'000);
    }
    return false;
  }());
  pid_t orphan = std::stoi(read_file(dir_ / "orphan"));
  LiveRun live;
  live.pid = child.pid;
  live.exited = false;
  EXPECT_FALSE(ts::stop_live_run_blocking(live));
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string st = read_file("/proc/" + std::to_string(orphan) + "/stat");
    gone = st.empty() || st.find(") Z") != std::string::npos;
    if (!gone) ::usleep(20'000);
  }
  EXPECT_TRUE(gone) << "orphan " << orphan << " survived";
  ::close(child.out_fd);
  ::close(child.err_fd);
  {
    std::lock_guard lock(CHILD_PROCESSES().mutex);
    std::erase(CHILD_PROCESSES().pids, std::optional<std::uint32_t>(child.pid));
  }

  // An ended run is not signalled again (its pid may belong to someone else by now).
  LiveRun ended;
  ended.pid = static_cast<std::uint32_t>(::getpid());
  ended.exited = true;
  EXPECT_FALSE(ts::stop_live_run_blocking(ended));
}

}  // namespace
