// The MQTT link to the cloud broker: the task body that start-up runs beside the HTTP server.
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

namespace brisvane::mqtt_server {

namespace net = boost::asio;

// Runs the MQTT link until it is told to stop. nullopt: the link ended normally; otherwise the
// error text, which start-up logs as "MQTT服务器启动失败: " + text.
net::awaitable<std::optional<std::string>> start_mqtt_server(db::DbPool pool, task_manager::SharedTaskManager tasks);

}  // namespace brisvane::mqtt_server
