-- One device's income over 2024 by month (10 scripts).
local token = os.getenv("BENCH_TOKEN")
request = function()
  local path = string.format(
    "/get_report_income_analysis?deviceId=dev%04d&timeType=month&startTime=2024-01-01+00:00:00" ..
    "&endTime=2024-12-31+23:59:59", math.random(0, 999))
  return wrk.format("GET", path, { ["Authorization"] = token })
end
