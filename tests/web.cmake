# tests of this area: brisvane_add_test(NAME ... SOURCES ...)
brisvane_add_test(NAME web_extract_test SOURCES unit/web_extract_test.cpp LIBS brisvane_web)
brisvane_add_test(NAME web_layers_test SOURCES unit/web_layers_test.cpp LIBS brisvane_web)
brisvane_add_test(NAME web_utf8_test SOURCES unit/web_utf8_test.cpp LIBS brisvane_web)
brisvane_add_test(NAME http_rules_test SOURCES unit/http_rules_test.cpp LIBS brisvane_http)
brisvane_add_test(NAME http_server_test SOURCES db/http_server_test.cpp LIBS brisvane_http brisvane_test_db brisvane_test_http)
brisvane_add_test(NAME http_server_process_test SOURCES integration/http_server_process_test.cpp LIBS brisvane_test_process brisvane_test_db BINARY)
brisvane_add_test(NAME static_streaming_test SOURCES integration/static_streaming_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_http BINARY)
