#!/usr/bin/env bash
# HTTP load test of the real binary next to a minimal Beast server, in the same run (lib.sh):
#   (a) unmatched path without a token, (b) GET /list_devices_tasks with a token, (c) POST /mock
#   with 1 KB, (d) GET /get_device_schedules?deviceId=<one of 1,000 devices x 10 blocks>.
# (d) is also set against its plainest peer (bench_http_db_peer: worker threads with one blocking
# connection each and one prepared point select) at PEER_THREADS (8 16 32), the best one kept.
# With perf (COUNT=0 turns it off), (d) and its best peer are loaded once more under `perf stat`:
# system calls, context switches and CPU time of the server process per answered request.
# First a short run that stays under the log roll checks that every request left its access line
# in logs/run*.log.
#   bench/http/run.sh BUILD_DIR       (Release build; see lib.sh for the settings)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init "${1:?build dir}"

# A row as bench_report prints it; the rate is kept in LAST_RPS.
report_row() {
  local name=$1 r p50 p99 n bad
  shift
  read -r r p50 p99 n bad < <(bench_load "$@")
  LAST_RPS=$r
  printf "%-44s %10.0f %9.3f %9.3f %7.2f %9s\n" "$name" "$r" "$p50" "$p99" \
    "$(awk -v a="$r" -v b="$BENCH_BASE_RPS" 'BEGIN{print (b > 0 ? a / b : 0)}')" "$bad"
}

# "SYSCALLS CONTEXT_SWITCHES CPU_US" per answered request of process PID while wrk loads URL (wrk args).
count_per_request() {
  local pid=$1 stats out reqs
  shift
  stats="$BENCH_ROOT/perf.$pid"
  out=$(perf stat -x, -o "$stats" -e raw_syscalls:sys_enter,context-switches,task-clock -p "$pid" -- \
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@")
  reqs=$(echo "$out" | awk '/requests in/{print $1}')
  awk -F, -v n="${reqs:-0}" '$3 ~ /sys_enter/ {s=$1} $3 ~ /context-switches/ {c=$1} $3 ~ /task-clock/ {t=$1}
    END {if (n > 0) printf "%.2f %.2f %.1f\n", s / n, c / n, t * 1000 / n; else print "0 0 0"}' "$stats"
}

bench_start_service
bench_seed_devices 1000 10
bench_seed_admin
bench_login
bench_start_baseline

# Lost lines: wrk counts the answers it read; the service also logs the answers still in flight
# when wrk stopped, at most one per connection. Lines are on disk within a second.
out=$(wrk -t2 -c16 -d1s "$BENCH_URL/line-count-check")
sent=$(echo "$out" | awk '/requests in/{print $1}')
sleep 1.5
logged=$(bench_log_count '"GET /line-count-check HTTP/1.1"')
rolled=no
[ -e "$BENCH_WORK/logs/run0.log" ] && rolled=yes
verdict=ok
if [ "$logged" -lt "$sent" ] || [ "$logged" -gt $((sent + 16)) ]; then verdict=LOST; fi
echo "access lines: wrk answers $sent, lines in run*.log $logged (rolled: $rolled) -> $verdict"

bench_baseline
bench_report "(a) unmatched path, no token" "$BENCH_URL/nowhere"
bench_report "(b) GET /list_devices_tasks, token" -H "Authorization: $BENCH_TOKEN" "$BENCH_URL/list_devices_tasks"
bench_report "(c) POST /mock 1 KB" -s "$BENCH_LIB_DIR/post_1k.lua" "$BENCH_URL/mock"
report_row "(d) GET /get_device_schedules?deviceId=one" -s "$BENCH_LIB_DIR/schedules_get_one.lua" "$BENCH_URL"
service_rps=$LAST_RPS

# The peer loaded right after the service, on the same database, one thread count at a time.
best_rps=0
best_threads=0
best_counts=""
count=no
if [ "${COUNT:-1}" = 1 ] && command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  count=yes
fi
for threads in ${PEER_THREADS:-8 16 32}; do
  port=$(bench_free_port)
  "$BENCH_BUILD/bench/bench_http_db_peer" "$port" "$threads" "$BENCH_DB" >"$BENCH_ROOT/peer$threads.out" 2>&1 &
  peer=$!
  BENCH_PIDS+=("$peer")
  bench_wait_port "$port" || { cat "$BENCH_ROOT/peer$threads.out" >&2; bench_die "the peer did not start"; }
  report_row "    peer, $threads threads" -s "$BENCH_LIB_DIR/schedules_get_one.lua" "http://127.0.0.1:$port"
  if awk -v a="$LAST_RPS" -v b="$best_rps" 'BEGIN{exit !(a > b)}'; then
    best_rps=$LAST_RPS
    best_threads=$threads
    best_counts=""
    if [ "$count" = yes ]; then
      best_counts=$(count_per_request "$peer" -s "$BENCH_LIB_DIR/schedules_get_one.lua" "http://127.0.0.1:$port")
    fi
  fi
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
done
printf "(d) to its best peer (%s threads): %.2f\n" "$best_threads" \
  "$(awk -v a="$service_rps" -v b="$best_rps" 'BEGIN{print (b > 0 ? a / b : 0)}')"
if [ "$count" = yes ]; then
  read -r sys cs cpu < <(count_per_request "$BENCH_SERVICE_PID" -s "$BENCH_LIB_DIR/schedules_get_one.lua" "$BENCH_URL")
  read -r peer_sys peer_cs peer_cpu <<<"$best_counts"
  printf "(d) per request: service %s system calls, %s context switches, %s us CPU; peer (%s threads) %s, %s, %s us\n" \
    "$sys" "$cs" "$cpu" "$best_threads" "$peer_sys" "$peer_cs" "$peer_cpu"
fi
bench_stop_service
echo "service log: $(cat "$BENCH_WORK"/logs/run*.log | wc -l) lines in $(ls "$BENCH_WORK"/logs | wc -l) files"
[ "$verdict" = ok ]
