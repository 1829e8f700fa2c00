// The Ctrl-C handler: on SIGINT it ends every recorded script tree, removes the temporary work
// directory, stops the adb server and exits the process with code 0.
#pragma once

#include <string>

namespace brisvane::task_manager {

// Starts the handler's thread (its own io_context and signal_set for SIGINT). False with `error`
// when it cannot be installed.
bool install_ctrl_c_handler(std::string temp_dir, std::string& error);

}  // namespace brisvane::task_manager
