# Shared helpers, host commands, process-tree kill, stop notice.
brisvane_add_test(NAME pub_func_command_test SOURCES unit/pub_func_command_test.cpp LIBS brisvane_pub_func)
brisvane_add_test(NAME pub_func_helpers_test SOURCES unit/pub_func_helpers_test.cpp LIBS brisvane_pub_func)
brisvane_add_test(NAME pub_func_process_tree_test SOURCES unit/pub_func_process_tree_test.cpp LIBS brisvane_pub_func)
brisvane_add_test(NAME pub_func_ws_records_test SOURCES unit/pub_func_ws_records_test.cpp LIBS brisvane_pub_func)
brisvane_add_test(NAME pub_func_stop_notice_test SOURCES db/pub_func_stop_notice_test.cpp
  LIBS brisvane_pub_func brisvane_test_db)
brisvane_add_test(NAME pub_func_fixtures_test SOURCES unit/pub_func_fixtures_test.cpp LIBS brisvane_pub_func)
