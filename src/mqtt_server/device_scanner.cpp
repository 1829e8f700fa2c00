#include "mqtt_server/device_scanner.h"

#include "logs/logs.h"
#include "mqtt_server/notices.h"
#include "pub_vars/mqtt_publish.h"
#include "pub_vars/run_params.h"
#include "pub_vars/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisvane::mqtt_server {
namespace {

auto logger() { return logs::get("brisvane::mqtt_server"); }

}  // namespace

std::vector<DeviceChange> device_changes(const DeviceStates& before, const DeviceStates& after) {
  std::vector<DeviceChange> out;
  for (const auto& [id, state] : after)
    if (!before.contains(id)) out.push_back({"connected", id, state});
  for (const auto& [id, state] : before)
    if (!after.contains(id)) out.push_back({"disconnected", id, state});
  return out;
}

struct DeviceScanner::Loop {
  net::io_context io{1};
  net::steady_timer timer{io};
  std::atomic<bool> stopping{false};
  std::chrono::milliseconds period;

  net::awaitable<void> run() {
    DeviceStates previous;
    while (!stopping) {
      auto states = co_await scan_device_states();
      // adb could not be run: keep the previous list, so no device is announced as gone.
      if (states) {
        auto ctx = mqtt_publish_ctx();
        bool connected = MQTT_CONNECTED.load();
        for (const auto& change : device_changes(previous, *states)) {
          if (change.event_type == "connected") {
            logger()->info("设备连接: {} [{}]", logs::esc(change.device_id), logs::esc(change.status));
          } else {
            logger()->info("设备断开: {} [{}]", logs::esc(change.device_id), logs::esc(change.status));
          }
          if (connected && ctx && ctx->client) {
            send_device_change_notification_static(*ctx->client, ctx->up_topic, change.event_type, change.device_id,
                                                   change.status);
          }
        }
        previous = std::move(*states);
      }
      if (stopping) break;
      timer.expires_after(period);
      boost::system::error_code ec;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }
};

DeviceScanner::DeviceScanner(std::chrono::milliseconds period) : period_(period) {}

DeviceScanner::~DeviceScanner() { stop(); }

void DeviceScanner::start() {
  if (loop_) return;
  loop_ = std::make_shared<Loop>();
  loop_->period = period_;
  thread_ = std::thread([loop = loop_] {
    spawn(loop->io.get_executor(), "device scanner", loop->run());
    loop->io.run();
  });
}

void DeviceScanner::stop() {
  if (!loop_) return;
  auto loop = loop_;
  loop->stopping = true;
  net::post(loop->io, [loop] { loop->timer.cancel(); });
  if (thread_.joinable()) thread_.join();
  loop_.reset();
}

void start_device_scanner_if_needed() {
  if (DEVICE_SCANNER_STARTED.exchange(true)) return;
  // Lives for the rest of the process; the process ends without destroying it.
  static auto* scanner = new DeviceScanner();
  scanner->start();
}

}  // namespace brisvane::mqtt_server
