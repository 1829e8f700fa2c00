#include "logs/log_writer.h"
#include "logs/logs.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace brisvane::logs {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Best effort: what the writer has not written yet reaches the file, then the signal does what it
// would have.
void on_fatal_signal(int sig) {
  write_pending_from_signal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void catch_fatal_signals() {
  for (int sig : FATAL_SIGNALS) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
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
