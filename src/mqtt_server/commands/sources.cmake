# The device shell command (no MQTT dependency) and the command arms over the shared cores, which
# join the command frame's library so that its table can name them.
add_library(brisvane_mqtt_commands STATIC
  mqtt_server/exec_adb_cmd.cpp
)
brisvane_module(brisvane_mqtt_commands)
list(APPEND BRISVANE_MODULES brisvane_mqtt_commands)
target_link_libraries(brisvane_mqtt_commands PUBLIC brisvane_base brisvane_pub_func brisvane_device_core)

target_sources(brisvane_mqtt_frame PRIVATE
  mqtt_server/commands/arm_support.cpp
  mqtt_server/commands/arms_adb.cpp
  mqtt_server/commands/arms_device_texts.cpp
  mqtt_server/commands/arms_devices.cpp
  mqtt_server/commands/arms_reports.cpp
  mqtt_server/commands/arms_scheduler.cpp
  mqtt_server/commands/arms_schedules.cpp
  mqtt_server/commands/arms_scripts.cpp
  mqtt_server/commands/arms_users.cpp
  mqtt_server/commands/upgrade_arm.cpp
)
target_link_libraries(brisvane_mqtt_frame PUBLIC brisvane_mqtt_commands brisvane_device brisvane_users
  brisvane_scheduler brisvane_exec brisvane_props brisvane_reports brisvane_upgrade)
