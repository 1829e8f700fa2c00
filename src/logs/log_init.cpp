#include "logs/logs.h"
#include "logs/rolling_file_sink.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brisvane::logs {

void log_init() {
  static bool installed = false;
  std::string error;
  if (installed) error = "logging is already set up";
  else if (log_init_in("./logs", error)) installed = true;
  if (!installed || !error.empty()) {
    std::fprintf(stderr, "日志初始化失败: %s\n", error.c_str());
    std::exit(2);
  }
}

}  // namespace brisvane::logs
