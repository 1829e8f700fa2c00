# Script packages, uploads, archive extraction, run images, static web files.
pkg_check_modules(UPLOAD_TEST_LZMA REQUIRED IMPORTED_TARGET liblzma)
brisvane_add_test(NAME package_test SOURCES unit/package_test.cpp
  LIBS brisvane_upload_core ZLIB::ZLIB PkgConfig::ZSTD PkgConfig::UPLOAD_TEST_LZMA)
brisvane_add_test(NAME web_multipart_test SOURCES unit/web_multipart_test.cpp LIBS brisvane_web)
brisvane_add_test(NAME web_static_files_test SOURCES unit/web_static_files_test.cpp LIBS brisvane_web)
brisvane_add_test(NAME upload_process_test SOURCES integration/upload_process_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_http
  ZLIB::ZLIB PkgConfig::ZSTD PkgConfig::UPLOAD_TEST_LZMA BINARY)
brisvane_add_test(NAME upload_names_test SOURCES unit/upload_names_test.cpp LIBS brisvane_upload)
