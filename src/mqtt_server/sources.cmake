# The MQTT command frame (no broker needed) and the link around it.
add_library(brisvane_mqtt_frame STATIC
  mqtt_server/message.cpp
  mqtt_server/commands/params.cpp
  mqtt_server/commands/commands.cpp
  mqtt_server/commands/arms_device_tasks.cpp
)
brisvane_module(brisvane_mqtt_frame)
list(APPEND BRISVANE_MODULES brisvane_mqtt_frame)
target_link_libraries(brisvane_mqtt_frame PUBLIC brisvane_base brisvane_db brisvane_exec)

add_library(brisvane_mqtt STATIC
  mqtt_server/mqtt_client.cpp
  mqtt_server/mqtt_server.cpp
  mqtt_server/notices.cpp
  mqtt_server/device_scanner.cpp
)
brisvane_module(brisvane_mqtt)
list(APPEND BRISVANE_MODULES brisvane_mqtt)
target_link_libraries(brisvane_mqtt PUBLIC brisvane_base brisvane_db brisvane_mqtt_frame brisvane_device_core
  PRIVATE PkgConfig::MOSQUITTO OpenSSL::SSL OpenSSL::Crypto)
