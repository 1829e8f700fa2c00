# HTTP load test (bench/http/run.sh on the real binary): the minimal Beast baseline server.
add_executable(bench_http_baseline http/baseline_server.cpp)
target_link_libraries(bench_http_baseline PRIVATE brisvane_web brisvane_warnings)
