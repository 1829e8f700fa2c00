#!/usr/bin/env bash
# HTTP load test: wrk (64 connections, 4 threads, 15 s) against the service's HTTP stack and against a
# minimal Beast server. Usage: bench/http/run.sh BUILD_DIR   (needs BRISVANE_TEST_MYSQL_* and wrk)
set -euo pipefail
BUILD=${1:?build dir}
HERE=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-15s}
WORKERS=${WORKERS:-4}
PORT_APP=${PORT_APP:-18681}
PORT_BASE=${PORT_BASE:-18682}
LOG=$(mktemp -d)

"$BUILD/bench/bench_http_baseline" "$PORT_BASE" "$WORKERS" >"$LOG/base.out" 2>&1 &
BASE_PID=$!
"$BUILD/bench/bench_http_server" "$PORT_APP" "$WORKERS" >"$LOG/app.out" 2>"$LOG/app.err" &
APP_PID=$!
trap 'kill $BASE_PID $APP_PID 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^token ' "$LOG/app.out" 2>/dev/null && break; sleep 0.1; done
TOKEN=$(sed -n 's/^token //p' "$LOG/app.out")
[ -n "$TOKEN" ] || { echo "bench server did not start"; cat "$LOG/app.err"; exit 1; }

# to_ms "1.23ms" -> 1.23
to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0} else {sub(/s$/,"",v); print v*1000} }'; }

load() {  # name url [wrk args...]; prints "rps p50 p99"
  local out
  out=$(wrk -t4 -c64 -d"$DURATION" --latency "$@")
  local rps p50 p99
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1=="50%"{print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1=="99%"{print $2}')")
  echo "$rps $p50 $p99"
}

read -r B_RPS B_P50 B_P99 < <(load "http://127.0.0.1:$PORT_BASE/")
printf "%-34s %10s %9s %9s %7s\n" scenario req/s p50_ms p99_ms ratio
printf "%-34s %10.0f %9.3f %9.3f %7s\n" "baseline (fixed 200)" "$B_RPS" "$B_P50" "$B_P99" "1.00"
report() {
  local name=$1; shift
  read -r R P50 P99 < <(load "$@")
  printf "%-34s %10.0f %9.3f %9.3f %7.2f\n" "$name" "$R" "$P50" "$P99" "$(awk -v a="$R" -v b="$B_RPS" 'BEGIN{print a/b}')"
}
report "(a) unmatched, no token" "http://127.0.0.1:$PORT_APP/nowhere"
report "(b) GET /list_devices_tasks, token" -H "Authorization: $TOKEN" "http://127.0.0.1:$PORT_APP/list_devices_tasks"
report "(c) POST /mock 1 KB" -s "$HERE/post_1k.lua" "http://127.0.0.1:$PORT_APP/mock"
