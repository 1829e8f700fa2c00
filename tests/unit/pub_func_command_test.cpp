#include "pub_func/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>

#include "support/files.h"
#include "support/wait_until.h"

namespace brisvane::pub_func {
namespace {

using brisvane::test::process_gone;

using namespace std::chrono_literals;

bool has_no_children() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(PubFuncCommand, ReportsExitStatusSignalAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    bool started;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"true"}, true, 0, 0, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, true, 3, 0, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, true, -1, SIGTERM, "", ""},
      {{"printf", "%s|", "a b", "$(x)", ";rm"}, true, 0, 0, "a b|$(x)|;rm|", ""},  // no shell
      {{"cat"}, true, 0, 0, "", ""},                                               // stdin is /dev/null
      {{"/nonexistent/brisvane-no-such-program"}, false, -1, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    auto r = run_command_blocking(c.argv, 5s);
    EXPECT_EQ(r.started, c.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.ok(), c.started && c.exit_code == 0);
    if (!c.started) {
      EXPECT_NE(r.error.find("No such file or directory"), std::string::npos) << r.error;
    }
  }
  EXPECT_FALSE(run_command_blocking({}, 1s).started);
  EXPECT_TRUE(has_no_children());
}

TEST(PubFuncCommand, TimeoutKillsTheWholeGroupAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_command_blocking({"sh", "-c", "trap '' TERM; sleep 30 & echo $!; sleep 30"}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(took, 3s);
  ASSERT_FALSE(r.out.empty());
  pid_t background = std::stoi(r.out);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(background); }, 5s));
  EXPECT_TRUE(has_no_children());
}

TEST(PubFuncCommand, DrainsLargeOutputOnBothPipes) {
  auto r = run_command_blocking(
      {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo done >&2"}, 20s);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000005u);
  EXPECT_FALSE(r.truncated);
}

TEST(PubFuncCommand, ReturnsWhenADetachedGrandchildKeepsThePipesOpen) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_command_blocking({"sh", "-c", "sleep 20 & echo $!"}, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(r.ok());
  pid_t grandchild = std::stoi(r.out);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(has_no_children());
}

TEST(PubFuncCommand, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {}, old_hup {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec

  // grep reads its own mask: sh itself blocks every signal for a moment while it waits for a child.
  auto r = run_command_blocking({"sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/$$/fd"}, 5s);

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  ASSERT_TRUE(r.ok()) << r.err;
  // Standard signals only: glibc keeps its two internal real-time signals ignored in a spawned child.
  auto ign = r.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << r.out;
  auto ignored = std::stoull(r.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.out;  // signals 1..31
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << r.out;
}

TEST(PubFuncCommand, ChildLeadsItsOwnProcessGroup) {
  auto r = run_command_blocking({"sh", "-c", "ps -o pid=,pgid= -p $$"}, 5s);
  ASSERT_TRUE(r.ok()) << r.err;
  std::istringstream in(r.out);
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

}  // namespace
}  // namespace brisvane::pub_func
