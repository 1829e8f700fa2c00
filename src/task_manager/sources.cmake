add_library(brisvane_exec STATIC
  task_manager/task_manager.cpp
  task_manager/shutdown.cpp
)
brisvane_module(brisvane_exec)
list(APPEND BRISVANE_MODULES brisvane_exec)
target_link_libraries(brisvane_exec PUBLIC brisvane_base brisvane_db brisvane_pub_func brisvane_scheduler
  brisvane_upload_core)
# The test execution, scheduler, device and HTTP libraries still call each other at link level (the
# test files build into brisvane_exec); the linker needs their group repeated more than twice.
set_property(TARGET brisvane_exec PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
