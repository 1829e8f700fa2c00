local token = os.getenv("BENCH_TOKEN")
local n = 0
request = function()
  n = n + 1
  local d = math.random(0, 999)
  local b = math.random(0, 9)
  local sid = string.format("%04d%028d", d, b)
  local body = string.format(
    '{"deviceId":"dev%04d","scheduleId":"%s","props":{"script_name":"demo.air","enabled":true,' ..
    '"start_time":"%d:00","end_time":"%d:50","max_occupied_minutes":%d}}', d, sid, b, b, n % 60)
  return wrk.format("POST", "/save_device_schedules",
    { ["Authorization"] = token, ["Content-Type"] = "application/json" }, body)
end
