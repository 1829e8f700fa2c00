# Device cores (no HTTP layer): schedule storage, script package list, adb device listing.
add_library(brisvane_device_core STATIC
  http_server/air_scripts.cpp
  http_server/device_lock.cpp
  http_server/device_schedules.cpp
  http_server/device_text.cpp
  mqtt_server/device_scan_once.cpp
)
brisvane_module(brisvane_device_core)
list(APPEND BRISVANE_MODULES brisvane_device_core)
target_link_libraries(brisvane_device_core PUBLIC brisvane_base brisvane_db brisvane_pub_func
  PRIVATE PkgConfig::LIBARCHIVE OpenSSL::Crypto)

# Device scan and the HTTP handlers of the device endpoints.
add_library(brisvane_device STATIC
  http_server/device_handlers.cpp
  http_server/device_scan.cpp
)
brisvane_module(brisvane_device)
list(APPEND BRISVANE_MODULES brisvane_device)
target_link_libraries(brisvane_device PUBLIC brisvane_device_core brisvane_base brisvane_db brisvane_pub_func
  brisvane_exec brisvane_users brisvane_http PRIVATE OpenSSL::Crypto)
