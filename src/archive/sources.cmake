# Archive work of script packages: unpacking, repacking, the package write lock.
add_library(brisvane_upload_core STATIC
  archive/impl/unpack.cpp
  archive/extract_zip.cpp
  archive/package.cpp
)
brisvane_module(brisvane_upload_core)
list(APPEND BRISVANE_MODULES brisvane_upload_core)
target_link_libraries(brisvane_upload_core PUBLIC brisvane_base brisvane_pub_func PRIVATE PkgConfig::LIBARCHIVE)
