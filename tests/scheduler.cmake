# Task scheduler: records, loading, loops, accounting, stop/status, commands, automatic scheduling.
brisvane_add_test(NAME scheduler_records_test SOURCES unit/scheduler_records_test.cpp LIBS brisvane_scheduler)
brisvane_add_test(NAME scheduler_loop_test SOURCES unit/scheduler_loop_test.cpp LIBS brisvane_scheduler)
brisvane_add_test(NAME scheduler_auto_test SOURCES unit/scheduler_auto_test.cpp LIBS brisvane_scheduler)
brisvane_add_test(NAME scheduler_db_test SOURCES db/scheduler_db_test.cpp LIBS brisvane_scheduler brisvane_test_db)

# The scheduler of the real binary on the real clock: start, command, stop and autostart.
brisvane_add_test(NAME scheduler_process_test
  SOURCES integration/scheduler_process_test.cpp
  LIBS brisvane_pub_func brisvane_test_process brisvane_test_db brisvane_test_http
  BINARY)
