# Device endpoints: script packages, device scan, test start/stop, device schedules.
brisvane_add_test(NAME schedules_logic_test SOURCES unit/schedules_logic_test.cpp LIBS brisvane_device_core)
brisvane_add_test(NAME schedules_storage_test SOURCES db/schedules_storage_test.cpp
  LIBS brisvane_device brisvane_exec brisvane_scheduler brisvane_http brisvane_users brisvane_pub_func brisvane_test_db)
brisvane_add_test(NAME device_scan_test SOURCES db/device_scan_test.cpp
  LIBS brisvane_device brisvane_users brisvane_test_db)
brisvane_add_test(NAME air_scripts_test SOURCES unit/air_scripts_test.cpp
  LIBS brisvane_device_core PkgConfig::LIBARCHIVE PkgConfig::ZSTD ZLIB::ZLIB)
brisvane_add_test(NAME device_endpoints_test SOURCES integration/device_endpoints_test.cpp
  LIBS brisvane_device brisvane_exec brisvane_scheduler brisvane_http brisvane_users brisvane_pub_func)

# Bench server for bench/http/schedules.sh (built with the tests, not run by ctest).
add_executable(schedules_bench_server ${PROJECT_SOURCE_DIR}/bench/http/schedules_server.cpp)
target_link_libraries(schedules_bench_server PRIVATE brisvane_core brisvane_warnings)
# GCC 12 at -O3 reports a false mismatched new/delete inside Asio's coroutine frame allocator.
target_compile_options(schedules_bench_server PRIVATE -Wno-mismatched-new-delete)
