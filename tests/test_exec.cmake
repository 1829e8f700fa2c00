# Test execution: running-task registry, test start/run/stop, output capture, package extraction.
pkg_check_modules(EXEC_TEST_LZMA REQUIRED IMPORTED_TARGET liblzma)
brisvane_add_test(NAME task_manager_test SOURCES unit/task_manager_test.cpp LIBS brisvane_exec)
brisvane_add_test(NAME extract_zip_test SOURCES unit/extract_zip_test.cpp
  LIBS brisvane_exec ZLIB::ZLIB PkgConfig::ZSTD PkgConfig::EXEC_TEST_LZMA)
brisvane_add_test(NAME exec_capture_test SOURCES unit/exec_capture_test.cpp LIBS brisvane_exec)
brisvane_add_test(NAME exec_start_stop_test SOURCES db/exec_start_stop_test.cpp
  LIBS brisvane_exec brisvane_test_db ZLIB::ZLIB PkgConfig::ZSTD PkgConfig::EXEC_TEST_LZMA)

# Ctrl-C on the real binary while runs are going.
brisvane_add_test(NAME exec_ctrl_c_test
  SOURCES integration/exec_ctrl_c_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_http
  BINARY)
