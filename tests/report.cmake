# Report queries: pure values, and the endpoints in-process against a real database.
brisvane_add_test(NAME report_logic_test SOURCES unit/report_logic_test.cpp LIBS brisvane_reports)
brisvane_add_test(NAME daily_queue_test SOURCES unit/daily_queue_test.cpp LIBS brisvane_report_store)
brisvane_add_test(NAME store_error_classes_test SOURCES unit/store_error_classes_test.cpp LIBS brisvane_report_store)
brisvane_add_test(NAME income_periods_test SOURCES unit/income_periods_test.cpp LIBS brisvane_reports)
brisvane_add_test(NAME report_http_test SOURCES db/report_http_test.cpp
  LIBS brisvane_reports brisvane_http brisvane_test_db)
# The report stores against a second client of the database and a relay that leaves tries open.
brisvane_add_test(NAME store_outcome_test SOURCES db/store_outcome_test.cpp
  LIBS brisvane_websocket brisvane_test_db brisvane_test_relay)
# The statistics of one daily row on schemas an operator may have made (charsets, triggers, checks).
brisvane_add_test(NAME store_schema_test SOURCES db/store_schema_test.cpp LIBS brisvane_report_store brisvane_test_db)
# A daily row's bounds: packets within the server's limit, each write's own deadline, a failed writer.
brisvane_add_test(NAME store_daily_bounds_test SOURCES db/store_daily_bounds_test.cpp
  LIBS brisvane_report_store brisvane_test_db)
