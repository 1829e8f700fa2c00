#!/usr/bin/env bash
# Builds Release, starts MariaDB and mosquitto on free loopback ports in a temporary directory
# (unless BRISVANE_TEST_MYSQL_HOST already points at a server), runs the named benchmarks (all when
# none is named) and stops the servers again.
#   scripts/bench.sh [NAME...]        scripts/bench.sh --list
# Settings: BRISVANE_BENCH_BUILD_DIR (default build-rel); BRISVANE_JOBS (build jobs, default nproc); BENCH_TIME_LIMIT (seconds, default 1800):
# a benchmark still running then is ended (TERM, KILL 10 s later) and counted as failed; each
# benchmark's own settings (DURATION, SIZE_MB, ...) pass through the environment.
# BRISVANE_BASELINE_BINARY: another brisvane binary, which ws_intake_pair runs in turns with this
# build's (PAIRS pairs of the statistic burst, default 3); without it ws_intake_pair is skipped, and
# ws_packet runs this build's alone (PAIRS runs at each max_allowed_packet, default 2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/servers.sh"

names=(db_pool http device_props static_upload schedules console_stall scheduler output_capture mqtt ws_intake
  ws_intake_pair ws_large_frames ws_db_restart ws_db_restart2 ws_stop ws_history ws_refused ws_refused_latin1
  ws_refused_altered ws_order ws_idle ws_packet download reports)
if [ "${1:-}" = "--list" ]; then printf '%s\n' "${names[@]}"; exit 0; fi
for n in "$@"; do
  printf '%s\n' "${names[@]}" | grep -qx -- "$n" || { echo "unknown benchmark: $n (scripts/bench.sh --list)" >&2; exit 2; }
done
[ $# -gt 0 ] && names=("$@")

install_missing_packages "${BRISVANE_BUILD_PACKAGES[@]}" "${BRISVANE_RUN_PACKAGES[@]}" "${BRISVANE_TEST_PACKAGES[@]}"

build="${BRISVANE_BENCH_BUILD_DIR:-$root/build-rel}"
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=ON -DBRISVANE_BENCH=ON >/dev/null
# The service, every benchmark target, and the one bench server that sits with the tests.
cmake --build "$build" -j "${BRISVANE_JOBS:-$(nproc)}" --target brisvane bench/all schedules_bench_server

tmp=""
background_bench=""
if [ -z "${BRISVANE_TEST_MYSQL_HOST:-}" ]; then
  tmp=$(mktemp -d /tmp/brisvane-bench-servers.XXXXXX)
  cleanup() {
    local rc=$?
    [ -n "$background_bench" ] && kill "$background_bench" 2>/dev/null || true
    stop_local_servers
    rm -rf "$tmp"
    exit $rc
  }
  trap cleanup EXIT INT TERM
  # The report benchmark loads a million rows: a larger buffer pool than the tests need.
  start_local_servers "$tmp" 1G
  echo "servers: MariaDB 127.0.0.1:$BRISVANE_TEST_MYSQL_PORT, mosquitto 127.0.0.1:$BRISVANE_TEST_MQTT_PORT"
else
  echo "servers: MariaDB $BRISVANE_TEST_MYSQL_HOST:${BRISVANE_TEST_MYSQL_PORT:-3306} (from the environment)"
fi

# Bounded: every benchmark ends within BENCH_TIME_LIMIT (a benchmark's service ends with it).
limited() { timeout --foreground -k 10 "${BENCH_TIME_LIMIT:-1800}" "$@"; }

# NAME SCENARIO: the /talk statistic load of ws_intake_bench's SCENARIO in the background while this
# shell (which started MariaDB) kills the server and starts it again half-way, when the benchmark
# creates its signal file.
ws_db_restart() {
  local name="$1" scenario="$2"
  if [ -z "$tmp" ]; then
    echo "$name: skipped: MariaDB comes from BRISVANE_TEST_MYSQL_HOST, so it is not this run's to restart"
    return 0
  fi
  local signal="$tmp/$scenario.signal" bench rc=0 t0 t1
  rm -f "$signal" "$signal.done"
  BENCH_ONLY="$scenario" BENCH_RESTART_SIGNAL="$signal" limited "$build/bench/ws_intake_bench" "$build/brisvane" &
  bench=$!
  background_bench=$bench
  for _ in $(seq 1200); do
    [ -e "$signal" ] && break
    kill -0 "$bench" 2>/dev/null || break
    sleep 0.05
  done
  if [ -e "$signal" ]; then
    t0=$(date +%s.%N)
    if restart_local_mysql "${RESTART_DOWN_SECONDS:-2}"; then
      t1=$(date +%s.%N)
      echo "  (MariaDB pid $LOCAL_MYSQL_PID on port $LOCAL_MYSQL_PORT again after $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b - a}') s)"
      touch "$signal.done"
    else
      echo "$name: MariaDB did not come back" >&2
      rc=1
    fi
  fi
  wait "$bench" || rc=$?
  background_bench=""
  return $rc
}

run_one() {
  case "$1" in
    db_pool) limited "$build/bench/db_pool_bench" ;;
    http) limited bash "$root/bench/http/run.sh" "$build" ;;
    device_props) limited bash "$root/bench/http/device_props.sh" "$build" ;;
    static_upload) limited bash "$root/bench/http/static_upload.sh" "$build" ;;
    schedules) limited bash "$root/bench/http/schedules.sh" "$build" ;;
    console_stall) limited bash "$root/bench/http/console_stall.sh" "$build" ;;
    scheduler) limited "$build/bench/scheduler_bench" ;;
    output_capture) limited "$build/bench/output_capture_bench" ;;
    mqtt) limited "$build/bench/mqtt_bench" "$build/brisvane" ;;
    ws_intake) limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_intake_pair)
      if [ -z "${BRISVANE_BASELINE_BINARY:-}" ]; then
        echo "ws_intake_pair: skipped: set BRISVANE_BASELINE_BINARY to the brisvane binary to compare with"
        return 0
      fi
      BENCH_ONLY=burst_pair BENCH_BASELINE="$BRISVANE_BASELINE_BINARY" limited "$build/bench/ws_intake_bench" \
        "$build/brisvane" ;;
    ws_large_frames) BENCH_ONLY=large limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_db_restart) ws_db_restart ws_db_restart db_restart ;;
    ws_db_restart2) ws_db_restart ws_db_restart2 db_restart2 ;;
    ws_stop) BENCH_ONLY=stop limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_history) BENCH_ONLY=history limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_refused) BENCH_ONLY=refused limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_refused_latin1) BENCH_ONLY=refused_latin1 limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_refused_altered) BENCH_ONLY=refused_altered limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_order) BENCH_ONLY=order limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_idle) BENCH_ONLY=idle limited "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    ws_packet) BENCH_ONLY=packet BENCH_BASELINE="${BRISVANE_BASELINE_BINARY:-}" limited "$build/bench/ws_intake_bench" \
      "$build/brisvane" ;;
    download) limited bash "$root/bench/download/run.sh" "$build" ;;
    reports) limited bash "$root/bench/reports/run.sh" "$build" ;;
  esac
}

failed=()
started=$(date +%s)
for n in "${names[@]}"; do
  echo "=== $n"
  t0=$(date +%s)
  run_one "$n" || failed+=("$n")
  echo "=== $n: $(( $(date +%s) - t0 )) s"
done
echo "all named benchmarks: $(( $(date +%s) - started )) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
