# target_sources(brisvane_exec PRIVATE task_scheduler/...): test start, run task, stop
