# Report queries: pure values, and the endpoints in-process against a real database.
brisvane_add_test(NAME report_logic_test SOURCES unit/report_logic_test.cpp LIBS brisvane_reports)
brisvane_add_test(NAME income_periods_test SOURCES unit/income_periods_test.cpp LIBS brisvane_reports)
brisvane_add_test(NAME report_http_test SOURCES db/report_http_test.cpp
  LIBS brisvane_reports brisvane_http brisvane_test_db)
