# Upgrade downloads: item reading and settings; the worker against the test file server.
add_library(brisvane_test_files STATIC support/file_server.cpp)   # FileServer, IpcPeer
target_link_libraries(brisvane_test_files PUBLIC brisvane_test_support PRIVATE brisvane_warnings OpenSSL::Crypto)

brisvane_add_test(NAME upgrade_unit_test
  SOURCES unit/upgrade_items_test.cpp
  LIBS brisvane_upgrade brisvane_startup)

brisvane_add_test(NAME upgrade_download_test
  SOURCES integration/upgrade_download_test.cpp
  LIBS brisvane_upgrade brisvane_mqtt_frame brisvane_test_files)

