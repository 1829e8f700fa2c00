add_library(brisvane_startup STATIC
  pub_vars/startup_placeholder.cpp
)
brisvane_module(brisvane_startup)
list(APPEND BRISVANE_MODULES brisvane_startup)
target_link_libraries(brisvane_startup PUBLIC brisvane_base)
