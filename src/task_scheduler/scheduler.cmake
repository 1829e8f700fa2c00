add_library(brisvane_scheduler STATIC
  task_scheduler/schedule_records.cpp
  task_scheduler/durations.cpp
  task_scheduler/task_scheduler.cpp
  task_scheduler/schedule_loop.cpp
  task_scheduler/accounting.cpp
  task_scheduler/task_manager_backend.cpp
  http_server_units/schedule/schedule_cores.cpp
  http_server_units/schedule/auto_scheduling.cpp
  http_server_units/schedule/schedule_handlers.cpp
)
brisvane_module(brisvane_scheduler)
list(APPEND BRISVANE_MODULES brisvane_scheduler)
target_link_libraries(brisvane_scheduler PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_exec
  brisvane_device brisvane_http)
