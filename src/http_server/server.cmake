add_library(brisvane_http STATIC
  http_server/http_server.cpp
  http_server/routes.cpp
  http_server/mock_handler.cpp
  http_server_units/auth_middleware/auth_middleware.cpp
  http_server_units/auth_middleware/auth_cache.cpp
)
brisvane_module(brisvane_http)
list(APPEND BRISVANE_MODULES brisvane_http)
target_link_libraries(brisvane_http PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_device_core)
# The route table binds the handlers of the units.
target_link_libraries(brisvane_http PUBLIC brisvane_device brisvane_users brisvane_scheduler
  brisvane_reports brisvane_websocket brisvane_upload brisvane_props)
