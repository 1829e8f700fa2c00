# The upgrade download worker; the only user of libcurl.
add_library(brisvane_upgrade STATIC
  mqtt_server/upgrade/download.cpp
  mqtt_server/upgrade/upgrade_task.cpp
)
brisvane_module(brisvane_upgrade)
list(APPEND BRISVANE_MODULES brisvane_upgrade)
target_link_libraries(brisvane_upgrade PUBLIC brisvane_base brisvane_startup
  PRIVATE brisvane_upload_core PkgConfig::CURL OpenSSL::Crypto)
