add_library(brisvane_users STATIC
  http_server_units/users_placeholder.cpp
)
brisvane_module(brisvane_users)
list(APPEND BRISVANE_MODULES brisvane_users)
target_link_libraries(brisvane_users PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_http PRIVATE PkgConfig::XCRYPT)
