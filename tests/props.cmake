# Script properties, device tags and display captions: cores against MariaDB, HTTP on the real binary.
brisvane_add_test(NAME script_props_test SOURCES db/script_props_test.cpp LIBS brisvane_props brisvane_test_db)
brisvane_add_test(NAME device_tags_caption_test SOURCES db/device_tags_caption_test.cpp
  LIBS brisvane_props brisvane_test_db)
brisvane_add_test(NAME props_http_test SOURCES integration/props_http_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_http
  BINARY)
brisvane_add_test(NAME fresh_share_test SOURCES unit/fresh_share_test.cpp LIBS brisvane_props)
