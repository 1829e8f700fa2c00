#include "mqtt_server/mqtt_server.h"

#include "logs/logs.h"
#include "mqtt_server/commands/commands.h"
#include "mqtt_server/device_scanner.h"
#include "mqtt_server/mqtt_client.h"
#include "mqtt_server/notices.h"
#include "pub_vars/mqtt_publish.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <deque>
#include <thread>

namespace brisvane::mqtt_server {
namespace {

auto logger() { return logs::get("brisvane::mqtt_server"); }

// Commands in order of arrival, run one at a time on the main run time, apart from the network thread.
struct CommandQueue {
  explicit CommandQueue(net::any_io_executor ex) : executor(ex), wake(ex), done_wake(ex) {}
  net::any_io_executor executor;
  std::deque<std::string> payloads;  // touched on `executor` only
  net::steady_timer wake;
  net::steady_timer done_wake;
  bool link_ended = false;
  bool worker_ended = false;
};

net::awaitable<void> wait_on(net::steady_timer& timer) {
  timer.expires_at(net::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> command_worker(std::shared_ptr<CommandQueue> queue, CommandContext ctx,
                                    std::shared_ptr<MqttClient> client, std::string up_topic) {
  const std::size_t max_reply = MQTT_MAX_PACKET - publish_packet_size(up_topic.size(), 0, 2) - 2;
  for (;;) {
    while (queue->payloads.empty() && !queue->link_ended) co_await wait_on(queue->wake);
    if (queue->payloads.empty()) break;
    std::string payload = std::move(queue->payloads.front());
    queue->payloads.pop_front();
    auto reply = co_await dispatch_payload(std::move(payload), ctx, max_reply);
    if (!reply) continue;
    if (auto error = client->publish_reply(up_topic, *reply)) logger()->error("发送MQTT响应失败: {}", logs::esc(*error));
  }
  queue->worker_ended = true;
  queue->done_wake.cancel();
}

net::awaitable<void> signal_task(std::shared_ptr<MqttClient> client) {
  auto ex = co_await net::this_coro::executor;
  net::signal_set signals(ex);
  boost::system::error_code ec;
  int watched = 0;
  for (int sig : {SIGTERM, SIGINT}) {
    signals.add(sig, ec);
    if (!ec) ++watched;
  }
  if (watched == 0) co_return;
  co_await signals.async_wait(net::redirect_error(net::use_awaitable, ec));
  MQTT_SHUTDOWN_REQUESTED.store(true);
  client->request_disconnect();
  logger()->info("收到进程信号，已请求MQTT断开并准备退出");
}

bool shutdown_requested() { return MQTT_SHUTDOWN_REQUESTED.load() || GLOBAL_SHUTDOWN_REQUESTED.load(); }

}  // namespace

BrokerAddress parse_broker_address(std::string_view addr) {
  BrokerAddress out;
  auto colon = addr.find(':');
  std::string_view port_text = "1883";
  if (colon == std::string_view::npos) {
    out.host = std::string(addr);
  } else {
    out.host = std::string(addr.substr(0, colon));
    port_text = addr.substr(colon + 1);
  }
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty() || port_text.size() > 5) return out;
  unsigned value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return out;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value <= 65535) out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::string topic_from_template(std::string_view templ, std::string_view host_id) {
  std::string out;
  for (std::size_t i = 0; i < templ.size();) {
    if (templ.compare(i, 2, "{}") == 0) {
      out += host_id;
      i += 2;
    } else {
      out += templ[i++];
    }
  }
  return out;
}

std::string last_will_payload(std::string_view host_id) {
  nlohmann::ordered_json will;
  will["accountNo"] = std::string(host_id);
  will["cmd"] = "offline";
  return will.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_valid_host_id(std::string_view host_id) { return host_id.find_first_of(std::string_view("+#/\0", 4)) == std::string_view::npos; }

net::awaitable<std::optional<std::string>> start_mqtt_server(db::DbPool pool, task_manager::SharedTaskManager tasks) {
  auto ex = co_await net::this_coro::executor;
  auto params = RUN_PARAMS().snapshot();
  if (!is_valid_host_id(params.my_id)) {
    co_return "主机ID不能包含 +、#、/ 或空字符: " + logs::esc(params.my_id);
  }

  MqttClientOptions options;
  options.client_id = "bv" + params.my_id;
  auto address = parse_broker_address(params.mqtt_server_addr);
  options.host = address.host;
  options.port = address.port;
  if (!params.mqtt_authorized_user.empty()) {
    options.user = params.mqtt_authorized_user;
    options.password = params.mqtt_authorized_passwd;
    if (!params.mqtt_use_ssl) logger()->warn("MQTT未启用SSL，用户名和密码将以明文传输");
  }
  options.keep_alive = static_cast<unsigned>(params.mqtt_keep_alive.value_or(30));
  options.clean_session = params.mqtt_clean_session;
  const auto up_topic = topic_from_template(params.mqtt_up_topic_template, params.my_id);
  const auto down_topic = topic_from_template(params.mqtt_down_topic_template, params.my_id);
  options.will_topic = up_topic;
  options.will_payload = last_will_payload(params.my_id);
  if (params.mqtt_use_ssl) {
    logger()->info("配置MQTT SSL连接");
    // Certificate checks are never switched off: the key is read only to say so.
    if (params.mqtt_ssl_insecure) logger()->warn("mqtt_ssl_insecure 已忽略：始终校验服务器证书链和主机名");
    options.use_tls = true;
    options.ca_file = params.mqtt_ssl_ca_file;
  }
  auto created = MqttClient::create(options);
  if (auto* error = std::get_if<std::string>(&created)) co_return *error;
  auto client = std::get<std::shared_ptr<MqttClient>>(created);
  logger()->info("MQTT服务器初始化完成，主机ID: {}, SSL: {}", logs::esc(params.my_id),
                 params.mqtt_use_ssl ? "true" : "false");

  spawn(ex, "mqtt signal task", signal_task(client));
  client->set_subscription(down_topic, 2);
  logger()->info("MQTT订阅主题: {}", logs::esc(down_topic));
  logger()->info("MQTT事件循环启动");

  auto queue = std::make_shared<CommandQueue>(ex);
  spawn(ex, "mqtt command worker", command_worker(queue, CommandContext{pool, tasks, client}, client, up_topic));

  MqttClientEvents events;
  events.on_connack = [client, up_topic] {
    logger()->info("MQTT连接确认收到");
    start_device_scanner_if_needed();
    set_mqtt_publish_ctx(MqttPublishContext{up_topic, client});
    MQTT_CONNECTED.store(true);
    check_and_send_upgrade_completion_notification(*client, up_topic);
  };
  events.on_message = [queue](std::string payload) {
    net::post(queue->executor, [queue, payload = std::move(payload)]() mutable {
      queue->payloads.push_back(std::move(payload));
      queue->wake.cancel();
    });
  };
  events.on_disconnect_sent = [] {
    logger()->warn("MQTT客户端断开连接");
    MQTT_CONNECTED.store(false);
    set_mqtt_publish_ctx(std::nullopt);
  };

  std::thread network([client, events, queue] {
    client->run(events, shutdown_requested);
    logger()->info("检测到关闭请求，退出MQTT事件循环");
    net::post(queue->executor, [queue] {
      queue->link_ended = true;
      queue->wake.cancel();
    });
  });
  while (!queue->worker_ended) co_await wait_on(queue->done_wake);
  network.join();
  co_return std::nullopt;
}

}  // namespace brisvane::mqtt_server
