// The Ctrl-C handler: on SIGINT it ends every recorded script tree (`close_children`), removes the temporary work
// directory, stops the adb server and exits the process with code 0.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace brisvane::task_manager {

// Starts the handler's thread (its own io_context and signal_set for SIGINT). False with `error`
// when it cannot be installed.
bool install_ctrl_c_handler(std::string temp_dir, std::function<void()> close_children, std::string& error);

// For the end of main: a SIGINT also ends the HTTP server, so main can reach its exit while the
// handler is still killing script trees. When the handler is installed this waits up to `grace` for
// it to begin and, once it has begun, blocks until it ends the process itself.
void await_ctrl_c_cleanup(std::chrono::milliseconds grace);

}  // namespace brisvane::task_manager
