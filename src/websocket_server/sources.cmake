# The /talk sessions, their message readers and intake, the pass-through copy and the stop-notice
# test endpoint.
add_library(brisvane_websocket STATIC
  websocket_server/ws_messages.cpp
  websocket_server/ws_intake.cpp
  websocket_server/ws_session.cpp
  mqtt_server/passthrough.cpp
  http_server_units/test/test_handlers.cpp
)
brisvane_module(brisvane_websocket)
list(APPEND BRISVANE_MODULES brisvane_websocket)
target_link_libraries(brisvane_websocket PUBLIC brisvane_report_store brisvane_base brisvane_db brisvane_pub_func brisvane_exec
  brisvane_scheduler brisvane_startup)
