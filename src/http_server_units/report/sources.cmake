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
target_link_libraries(brisvane_reports PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_users brisvane_http)
