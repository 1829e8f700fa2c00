// The device scanner: lists the attached devices every few seconds and announces each one that
// appears or disappears, as a device-change notice on the up topic while the link is connected.
#pragma once

#include "server_core/device_scan_once.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::mqtt_server {

struct DeviceChange {
  std::string event_type;  // "connected" or "disconnected"
  std::string device_id;
  std::string status;  // for "disconnected": the state of the last scan that listed the device
};

// Appeared devices first, then disappeared ones; a device in both lists gives nothing.
std::vector<DeviceChange> device_changes(const DeviceStates& before, const DeviceStates& after);

class DeviceScanner {
 public:
  explicit DeviceScanner(std::chrono::milliseconds period = std::chrono::seconds(3));
  ~DeviceScanner();  // stops and joins
  DeviceScanner(const DeviceScanner&) = delete;
  DeviceScanner& operator=(const DeviceScanner&) = delete;

  void start();
  void stop();

 private:
  struct Loop;
  std::chrono::milliseconds period_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

// Starts the process's scanner on the first call (DEVICE_SCANNER_STARTED); later calls do nothing.
void start_device_scanner_if_needed();

}  // namespace brisvane::mqtt_server
