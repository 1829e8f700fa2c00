#include "mqtt_server/mqtt_server.h"

namespace brisvane::mqtt_server {

// This build carries no MQTT link yet: report that honestly instead of pretending to be connected,
// and return at once so the link never keeps the process alive on its own.
net::awaitable<std::optional<std::string>> start_mqtt_server(db::DbPool, task_manager::SharedTaskManager) {
  co_return std::string("MQTT链路未包含在此版本中 (the MQTT link is not part of this build)");
}

}  // namespace brisvane::mqtt_server
