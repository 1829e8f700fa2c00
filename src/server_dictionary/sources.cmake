target_sources(brisvane_startup PRIVATE
  server_dictionary/server_dictionary.cpp
)
