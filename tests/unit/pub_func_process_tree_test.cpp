#include "pub_func/process_tree.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

extern char** environ;

namespace brisvane::pub_func {
namespace {

using brisvane::test::process_gone;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child in its own process group (as run tasks start them) that a thread reaps, as the run
// task's watcher does, so an ended root does not linger as a zombie.
class Tree {
 public:
  explicit Tree(const std::string& script) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    reaper_ = std::thread([pid = pid_] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  }
  ~Tree() {
    ::kill(-pid_, SIGKILL);
    reaper_.join();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
};

std::vector<pid_t> read_pids(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  EXPECT_TRUE(test::wait_until([&] {
    pids.clear();
    std::ifstream in(file);
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids.size() >= count;
  }, 5s));
  return pids;
}

class PubFuncProcessTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pub_func_tree_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PubFuncProcessTree, ParsesTheProcessTable) {
  auto table = parse_process_table(
      "    PID    PPID\n      1       0\n     20       1\r\n     21      20\n +22 +20 extra\n"
      "bad 1\n 23\n 4294967296 1\n  24 20\n");
  EXPECT_EQ(table[0], (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(table[1], (std::vector<std::uint32_t>{20}));
  EXPECT_EQ(table[20], (std::vector<std::uint32_t>{21, 22, 24}));
  EXPECT_EQ(table.size(), 3u);
}

TEST_F(PubFuncProcessTree, ChildIgnoringTermIsKilledBeforeItsShell) {
  // The shell has 50 ms after its SIGTERM before it gets SIGKILL; on a loaded host it may not be
  // scheduled within them, so the run is repeated (up to three times) until the shell ends by its TERM.
  bool root_ended_by_term = false;
  for (int attempt = 0; attempt < 3 && !root_ended_by_term; ++attempt) {
    test::LogCapture logs;
    auto file = dir_ / ("pids" + std::to_string(attempt));
    Tree tree("(trap '' TERM; exec sleep 30) & echo $! >" + file.string() + "; wait");
    auto pids = read_pids(file, 1);
    ASSERT_GE(pids.size(), 1u);
    pid_t child = pids.front();

    auto start = Clock::now();
    EXPECT_EQ(stop_process_tree_blocking(tree.pid()), std::nullopt);
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(test::wait_until([&] { return process_gone(static_cast<pid_t>(tree.pid())); }, 2s));

    const auto root = std::to_string(tree.pid());
    const auto kid = std::to_string(child);
    EXPECT_TRUE(logs.has(spdlog::level::debug, "开始终止进程树，根进程ID: " + root));
    EXPECT_TRUE(logs.has(spdlog::level::debug, "进程 " + kid + " 仍在运行，使用 SIGKILL 强制终止"));
    EXPECT_TRUE(logs.contains("已使用 SIGKILL 终止进程 " + kid + "， 结果 "));
    EXPECT_TRUE(logs.has(spdlog::level::debug, "进程树已完全终止"));
    auto child_term = logs.index_of("正在使用 SIGTERM 终止进程 " + kid);
    auto root_term = logs.index_of("正在使用 SIGTERM 终止进程 " + root);
    ASSERT_GE(child_term, 0);
    EXPECT_LT(child_term, root_term);
    EXPECT_FALSE(logs.contains("进程树终止超时"));
    root_ended_by_term = !logs.contains("进程 " + root + " 仍在运行");
  }
  EXPECT_TRUE(root_ended_by_term);
}

TEST_F(PubFuncProcessTree, FakeRunnerWithGrandchildIgnoringTermIsGoneWithinTheBound) {
  std::ofstream(dir_ / "control") << "SLEEP=30\nIGNORE_TERM=1\nGRANDCHILD=1\n";
  setenv("FAKE_RUNNER_DIR", dir_.c_str(), 1);
  Tree tree(std::string("exec ") + BRISVANE_FIXTURES_DIR + "/bin/fake_runner run x.air");
  auto pids = read_pids(dir_ / "pids", 2);
  unsetenv("FAKE_RUNNER_DIR");

  auto start = Clock::now();
  EXPECT_EQ(stop_process_tree_blocking(tree.pid()), std::nullopt);
  EXPECT_LT(Clock::now() - start, 1500ms);
  for (pid_t p : pids) EXPECT_TRUE(test::wait_until([&] { return process_gone(p); }, 2s)) << p;
}

TEST_F(PubFuncProcessTree, RootEndingOnTermReturnsQuickly) {
  test::LogCapture logs;
  Tree tree("exec sleep 30");
  auto start = Clock::now();
  EXPECT_EQ(stop_process_tree_blocking(tree.pid()), std::nullopt);
  EXPECT_LT(Clock::now() - start, 900ms);  // well inside the one-second wait for the root
  EXPECT_FALSE(logs.contains("SIGKILL"));
}

TEST_F(PubFuncProcessTree, GroupMemberOutsideTheSnapshotTreeGoesWithTheRoot) {
  // The orphan is reparented away from the root, so only the root's process group still holds it.
  auto file = dir_ / "orphan";
  Tree tree("( (trap '' TERM; exec sleep 30) & echo $! >" + file.string() + " ); trap '' TERM; sleep 30 & wait");
  auto pids = read_pids(file, 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(stop_process_tree_blocking(tree.pid()), std::nullopt);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(pids[0]); }, 3s));
}

TEST_F(PubFuncProcessTree, MissingAndForbiddenPidsAreLeftAlone) {
  // A pid that is surely free: a reaped child's.
  pid_t done = 0;
  const char* argv[] = {"true", nullptr};
  ASSERT_EQ(posix_spawnp(&done, "true", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ::waitpid(done, nullptr, 0);

  Tree bystander("exec sleep 30");  // a child of this process: must survive a call on our own pid
  test::LogCapture logs;
  for (std::uint32_t pid : {static_cast<std::uint32_t>(done), 0u, 1u, static_cast<std::uint32_t>(::getpid())}) {
    auto start = Clock::now();
    EXPECT_EQ(stop_process_tree_blocking(pid), std::nullopt) << pid;
    EXPECT_LT(Clock::now() - start, 900ms) << pid;
  }
  EXPECT_FALSE(logs.contains("SIGKILL"));
  EXPECT_FALSE(process_gone(static_cast<pid_t>(bystander.pid())));
}

}  // namespace
}  // namespace brisvane::pub_func
