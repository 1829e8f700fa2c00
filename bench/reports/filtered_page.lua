-- First page of one device's report records over four months (UTC+8 bounds).
local token = os.getenv("BENCH_TOKEN")
request = function()
  local path = string.format(
    "/get_report_records?deviceId=dev%04d&startTime=2024-03-01+00:00:00&endTime=2024-06-30+23:59:59",
    math.random(0, 999))
  return wrk.format("GET", path, { ["Authorization"] = token })
end
