# Upgrade downloads: item reading and settings; the worker against the test file server.
add_library(brisvane_test_files STATIC support/file_server.cpp)   # FileServer, IpcPeer
target_link_libraries(brisvane_test_files PUBLIC brisvane_test_support PRIVATE brisvane_warnings OpenSSL::Crypto)

brisvane_add_test(NAME upgrade_unit_test
  SOURCES unit/upgrade_items_test.cpp
  LIBS brisvane_upgrade brisvane_startup)

brisvane_add_test(NAME upgrade_download_test
  SOURCES integration/upgrade_download_test.cpp
  LIBS brisvane_upgrade brisvane_mqtt_frame brisvane_test_files)

# The real binary with a test broker and the test file server. It and the start-up test use the
# companion's fixed socket path, so they never run at the same time.
brisvane_add_test(NAME upgrade_process_test
  SOURCES integration/upgrade_process_test.cpp
  LIBS brisvane_test_files brisvane_test_mqtt brisvane_test_process brisvane_test_db
  BINARY)
set_tests_properties(upgrade_process_test foundation_startup_test PROPERTIES RESOURCE_LOCK brisvane_ipc_socket)
