// The Ctrl-C handler: on SIGINT it sets the shutdown flag, waits for the parts of the service that
// finish their answered work on a stop (`CtrlCHold`), ends every recorded script tree
// (`close_children`), removes the temporary work directory, stops the adb server and exits the
// process with code 0.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace brisvane::task_manager {

// Starts the handler's thread (its own io_context and signal_set for SIGINT). False with `error`
// when it cannot be installed.
bool install_ctrl_c_handler(std::string temp_dir, std::function<void()> close_children, std::string& error);

// True from the moment the handler has taken a SIGINT.
bool ctrl_c_began();

// For the end of main: a SIGINT also ends the HTTP server, so main can reach its exit while the
// handler is still killing script trees. When the handler is installed this waits up to `grace` for
// it to begin and, once it has begun, blocks until it ends the process itself (at most the longest
// hold and a minute).
void await_ctrl_c_cleanup(std::chrono::milliseconds grace);

// Taken by a part of the service that finishes its answered work when it stops (the HTTP server and
// its sessions); the handler's clean-up waits while one is held, up to the longest `limit` of those
// taken (the holder's own stop bound and a margin). Given back by release() or at destruction.
// Thread-safe.
class CtrlCHold {
 public:
  explicit CtrlCHold(std::chrono::milliseconds limit);
  ~CtrlCHold();
  CtrlCHold(const CtrlCHold&) = delete;
  CtrlCHold& operator=(const CtrlCHold&) = delete;
  void release();

 private:
  bool held_ = true;
};

}  // namespace brisvane::task_manager
