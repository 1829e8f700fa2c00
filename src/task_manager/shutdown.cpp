#include "task_manager/shutdown.h"

#include "logs/logs.h"
#include "pub_func/pub_func.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace brisvane::task_manager {

namespace {

std::atomic<bool> HANDLER_INSTALLED{false};
std::atomic<bool> BEGAN{false};

struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  std::size_t count = 0;
  std::chrono::milliseconds longest{0};  // the longest limit of the holds taken
};

Holds& holds() {
  static auto* h = new Holds;  // used by the handler's thread until the process exits
  return *h;
}

[[noreturn]] void shut_down(const std::string& temp_dir, const std::function<void()>& close_children) {
  BEGAN.store(true);
  logs::flush();
  // The flag first: a console slow to take the notice must not delay the stop.
  GLOBAL_SHUTDOWN_REQUESTED.store(true);
  logs::print_bounded(STDOUT_FILENO, "收到CTRL+C信号，开始优雅关闭...\n");
  {
    // The service stops on the flag and finishes what it answered; the clean-up comes after it.
    std::unique_lock lock(holds().mutex);
    (void)holds().released.wait_for(lock, holds().longest, [] { return holds().count == 0; });
  }
  auto log = logs::get("brisvane::task_scheduler");
  log->info("收到退出信号，正在关闭所有子进程...");
  close_children();
  logs::flush();  // the clean-up's records come before the lines printed below

  std::error_code ec;
  if (!std::filesystem::exists(temp_dir, ec)) {
    logs::print_bounded(STDERR_FILENO, "删除临时目录失败: " +
                                           (ec ? ec.message() : std::string("No such file or directory")) + "\n");
  } else if (std::filesystem::remove_all(temp_dir, ec), ec) {
    logs::print_bounded(STDERR_FILENO, "删除临时目录失败: " + ec.message() + "\n");
  } else {
    logs::print_bounded(STDOUT_FILENO, "临时工作区已清理\n");
  }
  if (auto err = pub_func::reset_adb_server_blocking()) log->error("{}", logs::esc(*err));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  logs::flush();
  ::_exit(0);
}

}  // namespace

bool install_ctrl_c_handler(std::string temp_dir, std::function<void()> close_children, std::string& error) {
  try {
    auto io = std::make_shared<net::io_context>(1);
    auto signals = std::make_shared<net::signal_set>(*io, SIGINT);
    signals->async_wait([temp_dir, close_children](const boost::system::error_code& ec, int) {
      if (ec) return;
      shut_down(temp_dir, close_children);
    });
    std::thread([io, signals] { io->run(); }).detach();
    HANDLER_INSTALLED.store(true);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool ctrl_c_began() { return BEGAN.load(); }

void await_ctrl_c_cleanup(std::chrono::milliseconds grace) {
  if (!HANDLER_INSTALLED.load()) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!BEGAN.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!BEGAN.load()) return;
  // The handler exits the process with status 0 when its clean-up is done.
  std::chrono::milliseconds longest;
  {
    std::lock_guard lock(holds().mutex);
    longest = holds().longest;
  }
  std::this_thread::sleep_for(longest + std::chrono::minutes(1));
}

CtrlCHold::CtrlCHold(std::chrono::milliseconds limit) {
  std::lock_guard lock(holds().mutex);
  ++holds().count;
  holds().longest = std::max(holds().longest, limit);
}

CtrlCHold::~CtrlCHold() { release(); }

void CtrlCHold::release() {
  {
    std::lock_guard lock(holds().mutex);
    if (!held_) return;
    held_ = false;
    --holds().count;
  }
  holds().released.notify_all();
}

}  // namespace brisvane::task_manager
