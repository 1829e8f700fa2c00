# Scheduling loops at scale (2,000 devices x 10 blocks): CPU per pass, passes/s, RSS.
add_executable(scheduler_bench scheduler_bench.cpp)
target_link_libraries(scheduler_bench PRIVATE brisvane_scheduler brisvane_startup benchmark::benchmark
  brisvane_warnings)
