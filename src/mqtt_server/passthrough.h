// The copy of a WebSocket client's frame to the cloud: published on the link's up topic through the
// shared publish context, exactly once, not retained.
#pragma once

#include <string>

#include "pub_vars/mqtt_publish.h"

namespace brisvane::mqtt_server {

// Hands `json_text` to the context's client without waiting; a refusal is logged at Error and
// told to nobody.
void publish_passthrough(const MqttPublishContext& ctx, std::string json_text);

}  // namespace brisvane::mqtt_server
