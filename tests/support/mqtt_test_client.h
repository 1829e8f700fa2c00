// An MQTT client for tests (libmosquitto with its own network thread): connects, subscribes, publishes
// and collects what arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::test {

class MqttTestClient {
 public:
  struct Message {
    std::string topic, payload;
  };
  // Connects to 127.0.0.1:port and waits for the CONNACK; throws std::runtime_error when refused.
  explicit MqttTestClient(std::uint16_t port, std::string client_id = {});
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Waits for the SUBACK.
  void subscribe(const std::string& topic, int qos = 2);
  void publish(const std::string& topic, const std::string& payload, int qos = 2);

  std::vector<Message> messages() const;
  std::size_t count() const;
  // Waits until at least `n` messages have arrived.
  bool wait_count(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // The payload of message number `index` (from 0), waiting for it.
  std::optional<std::string> payload_at(std::size_t index,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::test
