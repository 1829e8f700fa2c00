add_library(brisvane_startup STATIC
  pub_vars/ini_reader.cpp
  pub_vars/env_file.cpp
  pub_vars/secrets.cpp
  pub_vars/install.cpp
  pub_vars/config.cpp
  pub_vars/allocator_policy.cpp
)
brisvane_module(brisvane_startup)
list(APPEND BRISVANE_MODULES brisvane_startup)
target_link_libraries(brisvane_startup PUBLIC brisvane_base PRIVATE OpenSSL::Crypto)
