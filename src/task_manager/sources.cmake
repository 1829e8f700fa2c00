add_library(brisvane_exec STATIC
  task_manager/task_manager.cpp
  task_manager/shutdown.cpp
)
brisvane_module(brisvane_exec)
list(APPEND BRISVANE_MODULES brisvane_exec)
target_link_libraries(brisvane_exec PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_scheduler
  brisvane_upload_core)
