add_library(brisvane_http STATIC
  http_server/http_placeholder.cpp
)
brisvane_module(brisvane_http)
list(APPEND BRISVANE_MODULES brisvane_http)
target_link_libraries(brisvane_http PUBLIC brisvane_base brisvane_db brisvane_pub_func)
