# HTTP load test (bench/http/run.sh on the real binary): the minimal Beast baseline server and the
# plainest database peer of the one-device schedule read.
add_executable(bench_http_baseline http/baseline_server.cpp)
target_link_libraries(bench_http_baseline PRIVATE brisvane_web brisvane_warnings)
add_executable(bench_http_db_peer http/db_peer_server.cpp)
target_link_libraries(bench_http_db_peer PRIVATE brisvane_web PkgConfig::MARIADB brisvane_warnings)
