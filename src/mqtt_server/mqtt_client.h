// The MQTT 3.1.1 client of the link (libmosquitto underneath): options, the network loop on a thread
// of its own with a flat retry after each failure, and thread-safe publishing with a bounded count of
// outstanding messages.
#pragma once

#include "pub_vars/mqtt_publish.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace brisvane::mqtt_server {

inline constexpr std::size_t MQTT_MAX_PACKET = 10240;
inline constexpr std::size_t MQTT_MAX_OUTSTANDING = 1000;

struct MqttClientOptions {
  std::string client_id;
  std::string host;
  std::uint16_t port = 1883;
  std::optional<std::string> user;  // credentials go into CONNECT only with a user name
  std::string password;
  unsigned keep_alive = 30;
  bool clean_session = true;
  std::string will_topic;
  std::string will_payload;
  bool use_tls = false;
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds retry_delay{1000};
  std::size_t max_outstanding = MQTT_MAX_OUTSTANDING;
};

// The network loop's view of the connection, called on the network thread.
struct MqttClientEvents {
  std::function<void()> on_connack;
  std::function<void(std::string payload)> on_message;
  std::function<void()> on_disconnect_sent;  // after the requested DISCONNECT went out
};

// The size of a PUBLISH packet (fixed header included) with this topic, payload and QoS.
std::size_t publish_packet_size(std::size_t topic_size, std::size_t payload_size, int qos);

class MqttClient : public MqttPublisher, public std::enable_shared_from_this<MqttClient> {
 public:
  // The client with its options and will; an error text when TLS cannot be set up (CA file unreadable
  // or malformed) or the library refuses an option.
  static std::variant<std::shared_ptr<MqttClient>, std::string> create(const MqttClientOptions& options);
  ~MqttClient() override;
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Notices and pass-through: refused when the packet would exceed the limit or when the count of
  // outstanding messages has reached its cap.
  std::optional<std::string> publish(const std::string& topic, std::string payload, int qos, bool retain) override;
  // Replies: never refused for the cap.
  std::optional<std::string> publish_reply(const std::string& topic, const std::string& payload);

  // Subscribed after every connection acknowledgement (the broker forgets it under clean session).
  void set_subscription(std::string topic, int qos);

  // Asks the network loop to send DISCONNECT; safe from any thread.
  void request_disconnect();
  // Wakes the network loop so it re-reads `should_stop` at once.
  void wake();

  // The network loop: connects, reconnects after `retry_delay`, reads and writes, until `should_stop`
  // holds at the head of a pass. Blocks the calling thread.
  void run(const MqttClientEvents& events, const std::function<bool()>& should_stop);

  std::size_t outstanding() const { return outstanding_.load(); }

  struct Impl;

 private:
  explicit MqttClient(std::unique_ptr<Impl> impl);
  std::optional<std::string> publish_checked(const std::string& topic, const std::string& payload, int qos,
                                             bool retain, bool capped);
  void release_one();

  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> outstanding_{0};
};

}  // namespace brisvane::mqtt_server
