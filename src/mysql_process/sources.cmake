add_library(brisvane_db STATIC
  mysql_process/db_placeholder.cpp
)
brisvane_module(brisvane_db)
list(APPEND BRISVANE_MODULES brisvane_db)
target_link_libraries(brisvane_db PUBLIC brisvane_base PRIVATE PkgConfig::MARIADB)
