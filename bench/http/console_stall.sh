#!/usr/bin/env bash
# The real binary with its console on a pipe, in two runs of the same load (lib.sh):
#   drained  stdout to a FIFO whose reader discards everything (cat >/dev/null);
#   stalled  stdout to a FIFO whose reader never reads (sleep holds the read end open).
# Each run: the unmatched path under wrk (CONNECTIONS 16, DURATION 8s), then whether every answered
# request has its access line in logs/run*.log, whether POST /mock is answered afterwards (curl,
# 5 s limit), and the seconds a SIGSEGV (kill -SEGV) takes to end the process (10 s limit, SIGKILL
# after). Prints both runs and the ratio stalled/drained of req/s.
# Targets: ratio >= 0.8, no access line missing, /mock answered, SIGSEGV ends the process <= 3 s.
# Every step has its own time limit, so a service that hangs on its console still ends the run.
#   bench/http/console_stall.sh BUILD_DIR       (Release build; see lib.sh for the settings)
set -euo pipefail
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-4}
DURATION=${DURATION:-8s}
source "$(dirname "$0")/lib.sh"
bench_init "${1:?build dir}"

# NAME READER: one run; sets RPS_<NAME> and prints its lines.
run_case() {
  local name=$1 reader=$2 fifo reader_pid out rps p99 reqs bad logged verdict code mock_s t0 t1 status ended
  BENCH_WORK="$BENCH_ROOT/work-$name"
  fifo="$BENCH_ROOT/console-$name.fifo"
  mkfifo "$fifo"
  # Both readers die with this shell too; cat also ends when the service does.
  if [ "$reader" = drain ]; then
    setpriv --pdeathsig KILL cat "$fifo" >/dev/null &
  else
    setpriv --pdeathsig KILL sleep 100000 <"$fifo" &
  fi
  reader_pid=$!
  BENCH_PIDS+=("$reader_pid")
  bench_start_service "$fifo"

  out=$(timeout 60 wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$BENCH_URL/nowhere" || true)
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  p99=$(bench_to_ms "$(echo "$out" | awk '$1=="99%"{print $2}')")
  reqs=$(echo "$out" | awk '/requests in/{print $1}')
  bad=$(echo "$out" | awk '/Socket errors/{for(i=1;i<=NF;i++) if ($i ~ /^[0-9]+,?$/) n+=$i} END{print n+0}')
  rps=${rps:-0}
  reqs=${reqs:-0}
  printf -v "RPS_$name" '%s' "$rps"
  # Lines are on disk within a second; at most one answer per connection is still in flight when
  # wrk stops.
  sleep 1.5
  logged=$(bench_log_count '"GET /nowhere HTTP/1.1"')
  verdict=ok
  if [ "$logged" -lt "$reqs" ]; then verdict="MISSING $((reqs - logged))"; fi
  if [ "$logged" -gt $((reqs + CONNECTIONS)) ]; then verdict="more than answered"; fi

  t0=$(date +%s.%N)
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 5 -X POST -H 'Content-Type: application/json' -d '{"a":1}' \
    "$BENCH_URL/mock" || true)
  t1=$(date +%s.%N)
  mock_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b - a}')
  [ "$code" = 000 ] && code="no answer"

  t0=$(date +%s.%N)
  kill -SEGV "$BENCH_SERVICE_PID" 2>/dev/null || true
  ended=no
  for _ in $(seq 1000); do
    kill -0 "$BENCH_SERVICE_PID" 2>/dev/null || { ended=yes; break; }
    sleep 0.01
  done
  t1=$(date +%s.%N)
  [ "$ended" = yes ] || kill -KILL "$BENCH_SERVICE_PID" 2>/dev/null || true
  status=0
  wait "$BENCH_SERVICE_PID" 2>/dev/null || status=$?
  BENCH_SERVICE_PID=""
  kill "$reader_pid" 2>/dev/null || true
  wait "$reader_pid" 2>/dev/null || true

  printf "%-8s req/s %8.0f  p99 %8.3f ms  answered %7s  socket errors %5s\n" "$name" "$rps" "$p99" "$reqs" "$bad"
  printf "         access lines in logs/run*.log %s of %s answered -> %s\n" "$logged" "$reqs" "$verdict"
  printf "         POST /mock after the load: %s in %s s (limit 5 s)\n" "$code" "$mock_s"
  if [ "$ended" = yes ]; then
    printf "         SIGSEGV: ended after %s s (wait status %s)\n" \
      "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b - a}')" "$status"
  else
    printf "         SIGSEGV: still running after 10 s, killed (SIGKILL)\n"
  fi
}

echo "unmatched path, wrk $THREADS threads x $CONNECTIONS connections, $DURATION, console on a pipe"
run_case drained drain
run_case stalled stall
printf "stalled/drained req/s: %.2f (target >= 0.8); targets also: no access line missing, /mock answered, SIGSEGV ends <= 3 s\n" \
  "$(awk -v a="$RPS_stalled" -v b="$RPS_drained" 'BEGIN{print (b > 0 ? a / b : 0)}')"
