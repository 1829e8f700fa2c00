// The HTTP server of the service: start, run until stopped by a signal or the process shutdown flag.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brisvane::task_manager {
class MyTaskManager;
using SharedTaskManager = std::shared_ptr<MyTaskManager>;
}  // namespace brisvane::task_manager

namespace brisvane::http_server {

namespace net = boost::asio;

// Binds hostip:hostport of RUN_PARAMS and serves until the run ends (SIGTERM: graceful, SIGINT/SIGQUIT:
// immediate) or GLOBAL_SHUTDOWN_REQUESTED is seen. nullopt: stopped normally; otherwise the error text
// (already logged, target brisvane::http_server).
net::awaitable<std::optional<std::string>> start_http_server(db::DbPool pool, task_manager::SharedTaskManager tasks);

}  // namespace brisvane::http_server
