# Archive work of script packages: unpacking, repacking, the package write lock.
add_library(brisvane_upload_core STATIC
  http_server_units/upload/impl/unpack.cpp
  http_server_units/upload/extract_zip.cpp
  http_server_units/upload/package.cpp
)
brisvane_module(brisvane_upload_core)
list(APPEND BRISVANE_MODULES brisvane_upload_core)
target_link_libraries(brisvane_upload_core PUBLIC brisvane_base brisvane_pub_func PRIVATE PkgConfig::LIBARCHIVE)

# The upload, image and static-web units: handlers and their route registration.
add_library(brisvane_upload STATIC
  http_server_units/upload/upload_handlers.cpp
  http_server_units/image/image.cpp
  http_server_units/web_static/web_static.cpp
)
brisvane_module(brisvane_upload)
list(APPEND BRISVANE_MODULES brisvane_upload)
target_link_libraries(brisvane_upload PUBLIC brisvane_upload_core brisvane_base brisvane_pub_func brisvane_http)
