#include "pub_vars/mqtt_publish.h"

#include <mutex>
#include <shared_mutex>

namespace brisvane {
namespace {

struct PublishCell {
  std::shared_mutex mutex;
  std::optional<MqttPublishContext> ctx;
};

PublishCell& MQTT_PUBLISH_CTX() {
  static PublishCell cell;
  return cell;
}

}  // namespace

std::optional<MqttPublishContext> mqtt_publish_ctx() {
  auto& cell = MQTT_PUBLISH_CTX();
  std::shared_lock lock(cell.mutex);
  return cell.ctx;
}

void set_mqtt_publish_ctx(std::optional<MqttPublishContext> ctx) {
  auto& cell = MQTT_PUBLISH_CTX();
  std::unique_lock lock(cell.mutex);
  cell.ctx = std::move(ctx);
}

}  // namespace brisvane
