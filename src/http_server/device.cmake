add_library(brisvane_device STATIC
  http_server/device_placeholder.cpp
)
brisvane_module(brisvane_device)
list(APPEND BRISVANE_MODULES brisvane_device)
target_link_libraries(brisvane_device PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_exec PRIVATE PkgConfig::LIBARCHIVE)
