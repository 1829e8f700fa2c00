add_library(brisvane_ws STATIC
  websocket_server/session_registry.cpp
)
brisvane_module(brisvane_ws)
list(APPEND BRISVANE_MODULES brisvane_ws)
target_link_libraries(brisvane_ws PUBLIC brisvane_base)
