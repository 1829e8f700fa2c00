# The writes of the report tables (the WebSocket intake's rows); no unit above it.
add_library(brisvane_report_store STATIC
  http_server_units/report/store_values.cpp
  http_server_units/report/store_errors.cpp
  http_server_units/report/store_deadline.cpp
  http_server_units/report/store_retry.cpp
  http_server_units/report/store_tables.cpp
  http_server_units/report/arrival.cpp
  http_server_units/report/insert_once.cpp
  http_server_units/report/report_batch.cpp
  http_server_units/report/daily_queue.cpp
  http_server_units/report/daily_try.cpp
  http_server_units/report/daily_row.cpp
  http_server_units/report/report_store.cpp
)
brisvane_module(brisvane_report_store)
list(APPEND BRISVANE_MODULES brisvane_report_store)
target_link_libraries(brisvane_report_store PUBLIC brisvane_base brisvane_db)

# Report queries: the cores (shared with the MQTT commands) and the HTTP handlers.
add_library(brisvane_reports STATIC
  http_server_units/report/report_params.cpp
  http_server_units/report/report_cores.cpp
  http_server_units/report/income_periods.cpp
  http_server_units/report/income_analysis.cpp
  http_server_units/report/report_handlers.cpp
)
brisvane_module(brisvane_reports)
list(APPEND BRISVANE_MODULES brisvane_reports)
target_link_libraries(brisvane_reports PUBLIC brisvane_report_store brisvane_base brisvane_db brisvane_pub_func brisvane_users brisvane_http)
