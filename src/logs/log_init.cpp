#include "logs/log_writer.h"
#include "logs/logs.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace brisvane::logs {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// How long a fatal signal of a second thread waits for the first one's handler to finish writing.
constexpr long OTHER_HANDLER_WAIT_MS = 2000;

std::atomic<pid_t> HANDLING_THREAD{0};  // the thread whose handler writes the log
static_assert(std::atomic<pid_t>::is_always_lock_free);

[[noreturn]] void die_by(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of a fatal signal ends the process
}

// Best effort: what the writer has not written yet reaches the file, then the signal does what it
// would have. The handler stays installed (no SA_RESETHAND): a second thread's fault while the
// first handler writes must not end the process in the middle of its writes, so it waits for
// them (bounded); a fault in the handler itself ends the process at once.
void on_fatal_signal(int sig) {
  const pid_t self = static_cast<pid_t>(::gettid());
  pid_t first = 0;
  if (HANDLING_THREAD.compare_exchange_strong(first, self)) {
    write_pending_from_signal();
  } else if (first != self) {
    for (long waited = 0; waited < OTHER_HANDLER_WAIT_MS; ++waited) {
      timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  die_by(sig);
}

}  // namespace

void catch_fatal_signals() {
  for (int sig : FATAL_SIGNALS) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;  // a fault in the handler reaches it again, and it ends the process
    ::sigaction(sig, &sa, nullptr);
  }
}

void log_init() {
  static bool installed = false;
  std::string error;
  if (installed) error = "logging is already set up";
  else if (log_init_in("./logs", error)) installed = true;
  if (!installed || !error.empty()) {
    std::fprintf(stderr, "日志初始化失败: %s\n", error.c_str());
    std::exit(2);
  }
  std::atexit([] { flush(); });
  catch_fatal_signals();
}

}  // namespace brisvane::logs
