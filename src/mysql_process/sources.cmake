add_library(brisvane_db STATIC
  mysql_process/batch.cpp
  mysql_process/batch_text.cpp
  mysql_process/connection.cpp
  mysql_process/impl/lending.cpp
  mysql_process/impl/pool_keeper.cpp
  mysql_process/pool.cpp
  mysql_process/rows.cpp
  mysql_process/mysql_process.cpp
  mysql_process/schema.cpp
)
brisvane_module(brisvane_db)
list(APPEND BRISVANE_MODULES brisvane_db)
target_link_libraries(brisvane_db PUBLIC brisvane_base PRIVATE PkgConfig::MARIADB)
