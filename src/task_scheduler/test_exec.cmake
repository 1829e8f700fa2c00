# Test start, run task with output capture, and test stop.
target_sources(brisvane_exec PRIVATE
  task_scheduler/test_child.cpp
  task_scheduler/test_task.cpp
  task_scheduler/test_run.cpp
)
