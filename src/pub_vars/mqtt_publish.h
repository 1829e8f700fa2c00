// The MQTT link's publishing context, shared with the parts of the process that publish on the up topic
// (WebSocket pass-through, device notices): set on each connection acknowledgement, emptied on disconnect.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brisvane {

// A handle on the connected MQTT client. publish() queues one message without waiting and is safe to call
// from any thread; it returns nullopt when queued, else the error text.
class MqttPublisher {
 public:
  virtual ~MqttPublisher() = default;
  virtual std::optional<std::string> publish(const std::string& topic, std::string payload, int qos, bool retain) = 0;
};

struct MqttPublishContext {
  std::string up_topic;
  std::shared_ptr<MqttPublisher> client;
};

// A copy of the current context, taken under the read lock; nullopt while the link has none.
std::optional<MqttPublishContext> mqtt_publish_ctx();
// Written by the MQTT link's loop only.
void set_mqtt_publish_ctx(std::optional<MqttPublishContext> ctx);

}  // namespace brisvane
