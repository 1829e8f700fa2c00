#!/usr/bin/env bash
# Builds Release, starts MariaDB and mosquitto on free loopback ports in a temporary directory
# (unless BRISVANE_TEST_MYSQL_HOST already points at a server), runs the named benchmarks (all when
# none is named) and stops the servers again.
#   scripts/bench.sh [NAME...]        scripts/bench.sh --list
# Settings: BRISVANE_BENCH_BUILD_DIR (default build-rel); each benchmark's own settings (DURATION,
# SIZE_MB, ...) pass through the environment.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/servers.sh"

names=(db_pool http device_props static_upload schedules scheduler output_capture mqtt ws_intake download reports)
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
cmake --build "$build" -j "$(nproc)" --target brisvane bench/all schedules_bench_server

tmp=""
if [ -z "${BRISVANE_TEST_MYSQL_HOST:-}" ]; then
  tmp=$(mktemp -d /tmp/brisvane-bench-servers.XXXXXX)
  cleanup() {
    local rc=$?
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

run_one() {
  case "$1" in
    db_pool) "$build/bench/db_pool_bench" ;;
    http) bash "$root/bench/http/run.sh" "$build" ;;
    device_props) bash "$root/bench/http/device_props.sh" "$build" ;;
    static_upload) bash "$root/bench/http/static_upload.sh" "$build" ;;
    schedules) bash "$root/bench/http/schedules.sh" "$build" ;;
    scheduler) "$build/bench/scheduler_bench" ;;
    output_capture) "$build/bench/output_capture_bench" ;;
    mqtt) "$build/bench/mqtt_bench" "$build/brisvane" ;;
    ws_intake) "$build/bench/ws_intake_bench" "$build/brisvane" ;;
    download) bash "$root/bench/download/run.sh" "$build" ;;
    reports) bash "$root/bench/reports/run.sh" "$build" ;;
  esac
}

failed=()
for n in "${names[@]}"; do
  echo "=== $n"
  run_one "$n" || failed+=("$n")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
