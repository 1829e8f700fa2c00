# Script packages, uploads, archive extraction, run images, static web files.
pkg_check_modules(UPLOAD_TEST_LZMA REQUIRED IMPORTED_TARGET liblzma)
brisvane_add_test(NAME package_test SOURCES unit/package_test.cpp
  LIBS brisvane_upload_core ZLIB::ZLIB PkgConfig::ZSTD PkgConfig::UPLOAD_TEST_LZMA)
