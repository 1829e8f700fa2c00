# The upload, image and static-web units: handlers and their route registration.
add_library(brisvane_upload STATIC
  http_server_units/upload/upload_handlers.cpp
  http_server_units/image/image.cpp
  http_server_units/web_static/web_static.cpp
)
brisvane_module(brisvane_upload)
list(APPEND BRISVANE_MODULES brisvane_upload)
target_link_libraries(brisvane_upload PUBLIC brisvane_upload_core brisvane_base brisvane_pub_func brisvane_http)
