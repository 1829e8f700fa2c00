# HTTP load test (bench/http/run.sh): the service's HTTP stack and a minimal Beast baseline server.
add_executable(bench_http_baseline http/baseline_server.cpp)
target_link_libraries(bench_http_baseline PRIVATE brisvane_web brisvane_warnings)
add_executable(bench_http_server http/bench_server.cpp)
target_link_libraries(bench_http_server PRIVATE brisvane_http brisvane_warnings)
