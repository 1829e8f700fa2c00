target_sources(brisvane_base PRIVATE
  logs/batch_handoff.cpp
  logs/console.cpp
  logs/log_writer.cpp
  logs/rolling_file_sink.cpp
)
target_sources(brisvane_startup PRIVATE
  logs/log_init.cpp
)
