add_library(brisvane_pub_func STATIC
  pub_func/command.cpp
  pub_func/process_tree.cpp
  pub_func/pub_func.cpp
  pub_func/ws_records.cpp
  pub_func/session_registry.cpp
)
brisvane_module(brisvane_pub_func)
list(APPEND BRISVANE_MODULES brisvane_pub_func)
target_link_libraries(brisvane_pub_func PUBLIC brisvane_base brisvane_db)
target_link_libraries(brisvane_pub_func PUBLIC OpenSSL::Crypto)
