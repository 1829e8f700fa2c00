target_sources(brisvane_startup PRIVATE
  logs/log_init.cpp
  logs/rolling_file_sink.cpp
)
