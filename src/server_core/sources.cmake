# The shared floor under every unit and the MQTT commands: the application state, the one mapping of a
# core's reply to a response, and the device cores (schedule storage, script package list, adb device
# listing). It links no unit.
add_library(brisvane_device_core STATIC
  server_core/air_scripts.cpp
  server_core/device_lock.cpp
  server_core/device_schedules.cpp
  server_core/device_text.cpp
  server_core/device_scan_once.cpp
  server_core/reply.cpp
)
brisvane_module(brisvane_device_core)
list(APPEND BRISVANE_MODULES brisvane_device_core)
target_link_libraries(brisvane_device_core PUBLIC brisvane_base brisvane_db brisvane_pub_func
  PRIVATE PkgConfig::LIBARCHIVE OpenSSL::Crypto)
