// The MQTT link to the cloud broker: the task body that start-up runs beside the HTTP server.
#pragma once

#include "mysql_process/db.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::task_manager {
class MyTaskManager;
using SharedTaskManager = std::shared_ptr<MyTaskManager>;
}  // namespace brisvane::task_manager

namespace brisvane::mqtt_server {

namespace net = boost::asio;

// Runs the MQTT link until it is told to stop. nullopt: the link ended normally; otherwise the
// error text, which start-up logs as "MQTT服务器启动失败: " + text.
net::awaitable<std::optional<std::string>> start_mqtt_server(db::DbPool pool, task_manager::SharedTaskManager tasks);

struct BrokerAddress {
  std::string host;
  std::uint16_t port = 1883;
};

// "host:port" split at the first ':'; a missing, empty or unreadable port (one leading '+' allowed,
// at most 65535) gives 1883.
BrokerAddress parse_broker_address(std::string_view addr);

// The template with every "{}" replaced by the host id.
std::string topic_from_template(std::string_view templ, std::string_view host_id);

// {"accountNo":<host id>,"cmd":"offline"}
std::string last_will_payload(std::string_view host_id);

// False when the id holds '+', '#', '/' or NUL: such an id would put wildcards or extra levels into
// the subscribed topic.
bool is_valid_host_id(std::string_view host_id);

}  // namespace brisvane::mqtt_server
