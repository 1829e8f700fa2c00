local token = os.getenv("BENCH_TOKEN")
request = function()
  return wrk.format("GET", "/get_device_schedules", { ["Authorization"] = token })
end
