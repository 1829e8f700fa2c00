# The upgrade download worker; the only user of libcurl.
add_library(brisvane_upgrade STATIC
  mqtt_server/upgrade/download.cpp
  mqtt_server/upgrade/upgrade_task.cpp
)
brisvane_module(brisvane_upgrade)
list(APPEND BRISVANE_MODULES brisvane_upgrade)
target_link_libraries(brisvane_upgrade PUBLIC brisvane_base brisvane_startup
  PRIVATE brisvane_upload_core PkgConfig::CURL OpenSSL::Crypto)

# The "upgrade_inform" arm of the command table.
target_sources(brisvane_mqtt_frame PRIVATE mqtt_server/upgrade/upgrade_arm.cpp)
target_link_libraries(brisvane_mqtt_frame PUBLIC brisvane_upgrade)
