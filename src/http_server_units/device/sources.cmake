# Device scan and the HTTP handlers of the device endpoints.
add_library(brisvane_device STATIC
  http_server_units/device/device_handlers.cpp
  http_server_units/device/device_scan.cpp
)
brisvane_module(brisvane_device)
list(APPEND BRISVANE_MODULES brisvane_device)
target_link_libraries(brisvane_device PUBLIC brisvane_device_core brisvane_base brisvane_db brisvane_pub_func
  brisvane_exec brisvane_users brisvane_http PRIVATE OpenSSL::Crypto)
