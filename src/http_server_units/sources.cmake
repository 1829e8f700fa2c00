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
include(http_server_units/report/sources.cmake)
