# Output capture throughput: a child writing 200 MB of short lines, captured into console.log,
# next to `cat` of the same stream into a file.
add_executable(output_capture_bench output_capture_bench.cpp)
target_link_libraries(output_capture_bench PRIVATE brisvane_exec benchmark::benchmark brisvane_warnings)
