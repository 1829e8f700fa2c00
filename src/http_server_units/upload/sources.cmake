# Archive work of script packages: unpacking, repacking, the package write lock.
add_library(brisvane_upload_core STATIC
  http_server_units/upload/impl/unpack.cpp
  http_server_units/upload/extract_zip.cpp
  http_server_units/upload/package.cpp
)
brisvane_module(brisvane_upload_core)
list(APPEND BRISVANE_MODULES brisvane_upload_core)
target_link_libraries(brisvane_upload_core PUBLIC brisvane_base brisvane_pub_func PRIVATE PkgConfig::LIBARCHIVE)
