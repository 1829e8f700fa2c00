# Point select and single-row insert through DbPool from 1, 8 and 64 concurrent coroutines, next to
# plain Connector/C with one connection per thread. Server from BRISVANE_TEST_MYSQL_*.
add_executable(db_pool_bench db_pool_bench.cpp)
target_link_libraries(db_pool_bench PRIVATE brisvane_db benchmark::benchmark PkgConfig::MARIADB brisvane_warnings)
