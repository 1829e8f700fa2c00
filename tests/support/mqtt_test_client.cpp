#include "support/mqtt_test_client.h"

#include <mosquitto.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace brisvane::test {
namespace {

// One broker connection. Every libmosquitto call is made under `io` (the library is used unthreaded);
// a thread of its own runs the loop and reconnects after a loss.
struct Connection {
  struct mosquitto* mosq = nullptr;
  std::mutex io;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex m;
  std::condition_variable cv;
  int connack = -1;
  int subacks = 0;
  std::atomic<bool> connected{false};
  std::function<void(const struct mosquitto_message*)> on_message;

  Connection(std::uint16_t port, const std::string& client_id) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    mosq = mosquitto_new(client_id.c_str(), true, this);
    if (!mosq) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq, [](struct mosquitto*, void* obj, int rc) {
      auto* c = static_cast<Connection*>(obj);
      std::lock_guard lock(c->m);
      c->connack = rc;
      c->connected = rc == 0;
      c->cv.notify_all();
    });
    mosquitto_disconnect_callback_set(mosq, [](struct mosquitto*, void* obj, int) {
      static_cast<Connection*>(obj)->connected = false;
    });
    mosquitto_subscribe_callback_set(mosq, [](struct mosquitto*, void* obj, int, int, const int*) {
      auto* c = static_cast<Connection*>(obj);
      std::lock_guard lock(c->m);
      ++c->subacks;
      c->cv.notify_all();
    });
    mosquitto_message_callback_set(mosq, [](struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
      auto* c = static_cast<Connection*>(obj);
      if (c->on_message) c->on_message(msg);
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq);
      throw std::runtime_error("test client cannot connect to port " + std::to_string(port));
    }
    thread = std::thread([this] {
      while (!stopping) {
        int rc = MOSQ_ERR_SUCCESS;
        {
          std::lock_guard lock(io);
          rc = mosquitto_loop(mosq, 2, 1);
        }
        std::this_thread::yield();
        if (rc != MOSQ_ERR_SUCCESS && !stopping) {
          connected = false;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a broker that is down: retry pace
          std::lock_guard lock(io);
          mosquitto_reconnect(mosq);
        }
      }
    });
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return connack >= 0; }) || connack != 0) {
      lock.unlock();
      stop();
      throw std::runtime_error("test client refused on port " + std::to_string(port));
    }
  }

  void stop() {
    if (!mosq) return;
    {
      std::lock_guard lock(io);
      mosquitto_disconnect(mosq);
    }
    stopping = true;
    if (thread.joinable()) thread.join();
    mosquitto_destroy(mosq);
    mosq = nullptr;
  }

  ~Connection() { stop(); }
};

std::string random_client_id(const std::string& base, const char* suffix) {
  return (base.empty() ? "test-" + std::to_string(std::random_device{}()) : base) + suffix;
}

}  // namespace

// Two connections: one receives, one publishes (the test broker may hold back a QoS 2 delivery to a
// client whose own QoS 2 publishes are in flight).
struct MqttTestClient::Impl {
  std::unique_ptr<Connection> rx, tx;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Message> received;
};

MqttTestClient::MqttTestClient(std::uint16_t port, std::string client_id) : impl_(std::make_unique<Impl>()) {
  impl_->rx = std::make_unique<Connection>(port, random_client_id(client_id, "-rx"));
  impl_->rx->on_message = [impl = impl_.get()](const struct mosquitto_message* msg) {
    std::lock_guard lock(impl->m);
    impl->received.push_back(
        {msg->topic, std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen))});
    impl->cv.notify_all();
  };
  impl_->tx = std::make_unique<Connection>(port, random_client_id(client_id, "-tx"));
}

MqttTestClient::~MqttTestClient() {
  impl_->tx.reset();
  impl_->rx.reset();
}

void MqttTestClient::subscribe(const std::string& topic, int qos) {
  auto& c = *impl_->rx;
  int before = 0;
  {
    std::lock_guard lock(c.m);
    before = c.subacks;
  }
  int rc = 0;
  {
    std::lock_guard lock(c.io);
    rc = mosquitto_subscribe(c.mosq, nullptr, topic.c_str(), qos);
  }
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("subscribe failed");
  std::unique_lock lock(c.m);
  if (!c.cv.wait_for(lock, std::chrono::seconds(10), [&] { return c.subacks > before; }))
    throw std::runtime_error("no SUBACK");
}

void MqttTestClient::publish(const std::string& topic, const std::string& payload, int qos) {
  auto& c = *impl_->tx;
  std::lock_guard lock(c.io);
  if (mosquitto_publish(c.mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                        false) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("publish failed");
}

std::vector<MqttTestClient::Message> MqttTestClient::messages() const {
  std::lock_guard lock(impl_->m);
  return impl_->received;
}

std::size_t MqttTestClient::count() const {
  std::lock_guard lock(impl_->m);
  return impl_->received.size();
}

bool MqttTestClient::wait_count(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->received.size() >= n; });
}

std::optional<std::string> MqttTestClient::payload_at(std::size_t index, std::chrono::milliseconds deadline) const {
  if (!wait_count(index + 1, deadline)) return std::nullopt;
  std::lock_guard lock(impl_->m);
  return impl_->received[index].payload;
}

bool MqttTestClient::connected() const { return impl_->rx->connected && impl_->tx->connected; }

}  // namespace brisvane::test
