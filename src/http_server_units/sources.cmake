add_library(brisvane_users STATIC
  http_server_units/auth/password.cpp
  http_server_units/auth/login_gate.cpp
  http_server_units/auth/login.cpp
  http_server_units/auth/auth_handlers.cpp
  http_server_units/user/user_core.cpp
  http_server_units/user/user_handlers.cpp
)
brisvane_module(brisvane_users)
list(APPEND BRISVANE_MODULES brisvane_users)
target_link_libraries(brisvane_users PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_http
  OpenSSL::Crypto PRIVATE PkgConfig::XCRYPT)

# Script properties, device tags and display captions: cores (shared with the MQTT commands) and handlers.
add_library(brisvane_props STATIC
  http_server_units/script/script_props.cpp
  http_server_units/script/script_handlers.cpp
  http_server_units/device/device_cores.cpp
  http_server_units/device/fresh_share.cpp
  http_server_units/device/tag_caption_handlers.cpp
)
brisvane_module(brisvane_props)
list(APPEND BRISVANE_MODULES brisvane_props)
target_link_libraries(brisvane_props PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_device_core
  brisvane_http)
include(http_server_units/report/sources.cmake)
