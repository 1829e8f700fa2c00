#!/usr/bin/env bash
# Device schedule endpoints under load: GET /get_device_schedules (one device, and all 1,000 devices
# of 10 blocks) and POST /save_device_schedules (object merge by scheduleId) at 16 connections.
#   bench/http/schedules.sh BUILD_DIR      (needs wrk; database from BRISVANE_TEST_MYSQL_*)
set -euo pipefail
build="${1:?build dir}"
here="$(cd "$(dirname "$0")" && pwd)"
port="${PORT:-18431}"
duration="${DURATION:-10s}"
out="$(mktemp)"
"$build/tests/schedules_bench_server" "$port" >"$out" 2>&1 &
server=$!
trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q READY "$out" && break; sleep 0.1; done
token="$(awk '/READY/ {print $2}' "$out")"
[[ -n "$token" ]] || { cat "$out"; exit 1; }
export BENCH_TOKEN="$token"
url="http://127.0.0.1:$port"
echo "== GET /get_device_schedules?deviceId=<one of 1000>"
wrk -t4 -c16 -d"$duration" --latency -s "$here/schedules_get_one.lua" "$url" | grep -E 'Requests/sec|99%|Non-2xx|Socket'
echo "== GET /get_device_schedules (all 1000 devices x 10 blocks)"
wrk -t4 -c16 -d"$duration" --latency -s "$here/schedules_get_all.lua" "$url" | grep -E 'Requests/sec|99%|Non-2xx|Socket'
echo "== POST /save_device_schedules (object merge)"
wrk -t4 -c16 -d"$duration" --latency -s "$here/schedules_save.lua" "$url" | grep -E 'Requests/sec|99%|Non-2xx|Socket'
