#!/usr/bin/env bash
# HTTP load test of the real binary next to a minimal Beast server, in the same run (lib.sh):
#   (a) unmatched path without a token, (b) GET /list_devices_tasks with a token, (c) POST /mock
#   with 1 KB, (d) GET /get_device_schedules?deviceId=<one of 1,000 devices x 10 blocks>.
# First a short run that stays under the log roll checks that every request left its access line
# in logs/run*.log.
#   bench/http/run.sh BUILD_DIR       (Release build; see lib.sh for the settings)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init "${1:?build dir}"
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
bench_report "(d) GET /get_device_schedules?deviceId=one" -s "$BENCH_LIB_DIR/schedules_get_one.lua" "$BENCH_URL"
bench_stop_service
echo "service log: $(cat "$BENCH_WORK"/logs/run*.log | wc -l) lines in $(ls "$BENCH_WORK"/logs | wc -l) files"
[ "$verdict" = ok ]
