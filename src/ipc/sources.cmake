target_sources(brisvane_startup PRIVATE
  ipc/ipc.cpp
)
