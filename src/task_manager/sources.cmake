add_library(brisvane_exec STATIC
  task_manager/task_manager.cpp
  task_manager/shutdown.cpp
)
brisvane_module(brisvane_exec)
list(APPEND BRISVANE_MODULES brisvane_exec)
target_link_libraries(brisvane_exec PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_scheduler
  brisvane_upload_core)
# The run cores of this library are reached from the device handlers and the scheduler's backend,
# which a link may pull in only on the second pass of the library cycle: a third pass resolves them.
set_property(TARGET brisvane_exec PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
