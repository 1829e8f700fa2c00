add_library(brisvane_mqtt STATIC
  mqtt_server/mqtt_server.cpp
)
brisvane_module(brisvane_mqtt)
list(APPEND BRISVANE_MODULES brisvane_mqtt)
target_link_libraries(brisvane_mqtt PUBLIC brisvane_base brisvane_db PRIVATE PkgConfig::MOSQUITTO)
