local token = os.getenv("BENCH_TOKEN")
request = function()
  local path = string.format("/get_device_schedules?deviceId=dev%04d", math.random(0, 999))
  return wrk.format("GET", path, { ["Authorization"] = token })
end
