# The MQTT command arms over the shared cores, and the device shell command.
add_library(brisvane_mqtt_commands STATIC
  mqtt_server/exec_adb_cmd.cpp
)
brisvane_module(brisvane_mqtt_commands)
list(APPEND BRISVANE_MODULES brisvane_mqtt_commands)
target_link_libraries(brisvane_mqtt_commands PUBLIC brisvane_base brisvane_pub_func brisvane_device_core)
