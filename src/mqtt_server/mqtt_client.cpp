#include "mqtt_server/mqtt_client.h"

#include "logs/logs.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

namespace brisvane::mqtt_server {
namespace {

auto logger() { return logs::get("brisvane::mqtt_server"); }

std::string error_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) {
    int e = errno;
    return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
  }
  return mosquitto_strerror(rc);
}

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A client TLS context that trusts only the certificates of `ca_file` (none without one) and always
// checks the chain and the broker's host name.
std::variant<std::unique_ptr<SSL_CTX, SslCtxDeleter>, std::string> make_tls_context(
    const std::optional<std::string>& ca_file, const std::string& host) {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "创建TLS上下文失败: " + openssl_error();
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (ca_file) {
    logger()->info("加载CA证书: {}", logs::esc(*ca_file));
    std::ifstream in(*ca_file, std::ios::binary);
    if (!in) {
      int e = errno;
      return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
    }
    std::stringstream buf;
    buf << in.rdbuf();
    std::string pem = buf.str();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        unsigned long e = ERR_peek_last_error();
        bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
        if (at_end || e == 0) {
          ERR_clear_error();
          break;
        }
        return "CA证书文件格式错误: " + openssl_error();
      }
      std::string kind = name;
      const unsigned char* p = data;
      X509* cert = nullptr;
      if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") cert = d2i_X509(nullptr, &p, len);
      bool is_cert = kind == "CERTIFICATE" || kind == "X509 CERTIFICATE";
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (!is_cert) continue;
      if (!cert) return "CA证书解析失败: " + openssl_error();
      int added = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (added != 1) return "CA证书无法加入信任库: " + openssl_error();
    }
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  unsigned char addr[16];
  bool is_ip = ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
  int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return "TLS主机名设置失败: " + openssl_error();
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return ctx;
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::size_t publish_packet_size(std::size_t topic_size, std::size_t payload_size, int qos) {
  std::size_t remaining = 2 + topic_size + (qos > 0 ? 2 : 0) + payload_size;
  std::size_t length_bytes = 1;
  for (std::size_t r = remaining; r >= 128; r /= 128) ++length_bytes;
  return 1 + length_bytes + remaining;
}

// Every libmosquitto call happens on the network thread; other threads hand their publishes over
// through `queue` and wake the thread with an eventfd.
struct MqttClient::Impl {
  MqttClientOptions options;
  struct mosquitto* mosq = nullptr;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> tls;
  MqttClient* owner = nullptr;
  const MqttClientEvents* events = nullptr;
  int wake_fd = -1;

  std::mutex mutex;  // queue, subscription
  struct Outgoing {
    std::string topic, payload;
    int qos;
    bool retain;
  };
  std::deque<Outgoing> queue;  // handed to libmosquitto while connected
  std::optional<std::pair<std::string, int>> subscription;

  bool connected = false;  // network thread only
  std::atomic<bool> disconnect_requested{false};
  bool disconnecting = false;
  bool disconnect_sent = false;
  int connack_rc = -1;

  ~Impl() {
    if (mosq) mosquitto_destroy(mosq);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  static Impl* self(void* obj) { return static_cast<Impl*>(obj); }

  static void on_connect(struct mosquitto*, void* obj, int rc) {
    auto* impl = self(obj);
    impl->connack_rc = rc;
    if (rc != 0) return;
    impl->connected = true;
    std::optional<std::pair<std::string, int>> sub;
    {
      std::lock_guard lock(impl->mutex);
      sub = impl->subscription;
    }
    if (sub) {
      int src = mosquitto_subscribe(impl->mosq, nullptr, sub->first.c_str(), sub->second);
      if (src != MOSQ_ERR_SUCCESS) logger()->error("MQTT订阅失败: {}", error_text(src));
    }
    if (impl->events && impl->events->on_connack) impl->events->on_connack();
  }

  static void on_disconnect(struct mosquitto*, void* obj, int rc) {
    auto* impl = self(obj);
    impl->connected = false;
    if (rc == 0 && impl->disconnecting) impl->disconnect_sent = true;
  }

  static void on_publish(struct mosquitto*, void* obj, int) { self(obj)->owner->release_one(); }

  static void on_message(struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
    auto* impl = self(obj);
    std::size_t topic_size = msg->topic ? std::strlen(msg->topic) : 0;
    std::size_t remaining = 2 + topic_size + (msg->qos > 0 ? 2 : 0) + static_cast<std::size_t>(msg->payloadlen);
    logger()->debug("收到MQTT消息: Publish {{ topic: {}, qos: {}, retain: {}, pkid: {}, payload_size: {} }}",
                    logs::esc(msg->topic ? msg->topic : ""), msg->qos, msg->retain, msg->mid, msg->payloadlen);
    if (remaining > MQTT_MAX_PACKET) {
      logger()->warn("MQTT消息过大，已忽略: {}字节 (上限{}字节)", remaining, MQTT_MAX_PACKET);
      return;
    }
    if (impl->events && impl->events->on_message) {
      impl->events->on_message(
          std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)));
    }
  }

  // Hands the queued publishes to libmosquitto (connected only).
  void drain() {
    for (;;) {
      Outgoing next;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      int rc = mosquitto_publish(mosq, nullptr, next.topic.c_str(), static_cast<int>(next.payload.size()),
                                 next.payload.data(), next.qos, next.retain);
      if (rc == MOSQ_ERR_NO_CONN) {
        std::lock_guard lock(mutex);
        queue.push_front(std::move(next));
        return;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        owner->release_one();
        logger()->error("MQTT消息发送失败: {}", error_text(rc));
      }
    }
  }

  void clear_wake() {
    std::uint64_t v = 0;
    while (::read(wake_fd, &v, sizeof v) > 0) {
    }
  }

  // Waits `delay`; a disconnect request or a stop ends the wait early, publishes do not.
  void pause(std::chrono::milliseconds delay, const std::function<bool()>& should_stop) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      clear_wake();
      if (disconnect_requested || should_stop()) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{wake_fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
  }
};

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

MqttClient::~MqttClient() = default;

std::variant<std::shared_ptr<MqttClient>, std::string> MqttClient::create(const MqttClientOptions& options) {
  init_library();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return std::string("创建MQTT唤醒描述符失败: ") + std::strerror(errno);
  impl->mosq = mosquitto_new(options.client_id.c_str(), options.clean_session, impl.get());
  if (!impl->mosq) return std::string("创建MQTT客户端失败: ") + std::strerror(errno);
  auto* m = impl->mosq;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A QoS 2 reply takes four small packets; Nagle's delay on each would dominate a command's latency.
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // A standard broker accepts 20 unacknowledged QoS 1/2 messages per client (MQTT 3.1.1 cannot announce
  // its limit) and silently drops the excess, so more in flight would lose messages.
  mosquitto_max_inflight_messages_set(m, 20);
  if (options.user) {
    int rc = mosquitto_username_pw_set(m, options.user->c_str(), options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return "MQTT认证参数无效: " + error_text(rc);
  }
  int rc = mosquitto_will_set(m, options.will_topic.c_str(), static_cast<int>(options.will_payload.size()),
                              options.will_payload.data(), 2, false);
  if (rc != MOSQ_ERR_SUCCESS) return "MQTT遗嘱设置失败: " + error_text(rc);
  if (options.use_tls) {
    auto ctx = make_tls_context(options.ca_file, options.host);
    if (auto* e = std::get_if<std::string>(&ctx)) return *e;
    impl->tls = std::move(std::get<0>(ctx));
    rc = mosquitto_opts_set(m, MOSQ_OPT_SSL_CTX, impl->tls.get());
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    // The library turns TLS on once a trust source is named; the context above decides what is trusted.
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = options.ca_file ? mosquitto_tls_set(m, options.ca_file->c_str(), nullptr, nullptr, nullptr, nullptr)
                           : mosquitto_tls_set(m, nullptr, "/nonexistent-brisvane-ca-dir", nullptr, nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, false);
    if (rc != MOSQ_ERR_SUCCESS) return "MQTT TLS设置失败: " + error_text(rc);
  }
  mosquitto_connect_callback_set(m, &Impl::on_connect);
  mosquitto_disconnect_callback_set(m, &Impl::on_disconnect);
  mosquitto_publish_callback_set(m, &Impl::on_publish);
  mosquitto_message_callback_set(m, &Impl::on_message);
  return std::shared_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

std::optional<std::string> MqttClient::publish_checked(const std::string& topic, const std::string& payload, int qos,
                                                       bool retain, bool capped) {
  if (publish_packet_size(topic.size(), payload.size(), qos) > MQTT_MAX_PACKET) {
    return "消息过大: " + std::to_string(payload.size()) + "字节";
  }
  std::size_t cur = outstanding_.load();
  do {
    if (capped && cur >= impl_->options.max_outstanding) {
      return "待发送消息已达上限(" + std::to_string(impl_->options.max_outstanding) + ")";
    }
  } while (!outstanding_.compare_exchange_weak(cur, cur + 1));
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back({topic, payload, qos, retain});
  }
  wake();
  return std::nullopt;
}

void MqttClient::release_one() {
  std::size_t cur = outstanding_.load();
  while (cur > 0 && !outstanding_.compare_exchange_weak(cur, cur - 1)) {
  }
}

std::optional<std::string> MqttClient::publish(const std::string& topic, std::string payload, int qos, bool retain) {
  return publish_checked(topic, payload, qos, retain, true);
}

std::optional<std::string> MqttClient::publish_reply(const std::string& topic, const std::string& payload) {
  return publish_checked(topic, payload, 2, false, false);
}

void MqttClient::set_subscription(std::string topic, int qos) {
  std::lock_guard lock(impl_->mutex);
  impl_->subscription = std::make_pair(std::move(topic), qos);
}

void MqttClient::request_disconnect() {
  impl_->disconnect_requested = true;
  wake();
}

void MqttClient::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
}

void MqttClient::run(const MqttClientEvents& events, const std::function<bool()>& should_stop) {
  auto& impl = *impl_;
  impl.events = &events;
  auto* m = impl.mosq;
  const auto& o = impl.options;
  bool have_socket = false;
  bool first = true;
  auto attempt_start = std::chrono::steady_clock::now();
  auto fail = [&](const std::string& text) {
    logger()->error("MQTT事件循环错误: {}", logs::esc(text));
    impl.connected = false;
    have_socket = false;
    impl.pause(o.retry_delay, should_stop);
  };
  auto refused = [&] { return std::string("连接被拒绝: ") + mosquitto_connack_string(impl.connack_rc); };
  for (;;) {
    // A requested DISCONNECT goes out before the stop it comes with is seen.
    if (!impl.disconnect_requested && should_stop()) break;
    if (impl.disconnect_requested.exchange(false)) {
      impl.disconnecting = true;
      if (!have_socket || mosquitto_disconnect(m) != MOSQ_ERR_SUCCESS) impl.disconnect_sent = true;
    }
    if (impl.disconnect_sent) {
      impl.disconnect_sent = false;
      impl.disconnecting = false;
      have_socket = false;
      impl.connected = false;
      if (events.on_disconnect_sent) events.on_disconnect_sent();
      continue;
    }
    if (!have_socket) {
      impl.connack_rc = -1;
      int rc = first ? mosquitto_connect_async(m, o.host.c_str(), o.port, static_cast<int>(o.keep_alive))
                     : mosquitto_reconnect_async(m);
      // Until one attempt got as far as the network, the library holds no address to reconnect to.
      if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI) first = false;
      if (rc != MOSQ_ERR_SUCCESS) {
        fail(error_text(rc));
        continue;
      }
      have_socket = true;
      attempt_start = std::chrono::steady_clock::now();
    }
    if (impl.connected) impl.drain();
    pollfd fds[2] = {{mosquitto_socket(m), static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0},
                     {impl.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) {
      fail(std::string("poll: ") + std::strerror(errno));
      continue;
    }
    if (fds[1].revents & POLLIN) impl.clear_wake();
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT)) rc = mosquitto_loop_write(m, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);
    if (impl.disconnect_sent) continue;
    if (rc != MOSQ_ERR_SUCCESS || impl.connack_rc > 0) {
      fail(impl.connack_rc > 0 ? refused() : error_text(rc));
      continue;
    }
    if (!impl.connected && std::chrono::steady_clock::now() - attempt_start > o.connect_timeout) {
      fail("连接超时(" + std::to_string(o.connect_timeout.count()) + "ms)");
      continue;
    }
  }
  impl.events = nullptr;
}

}  // namespace brisvane::mqtt_server
