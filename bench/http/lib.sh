# HTTP load tests on the real binary: source this from a scenario script.
#
#   source "$(dirname "$0")/lib.sh"
#   bench_init "$1"                  # BUILD_DIR with brisvane and bench/bench_http_baseline
#   bench_start_service [STDOUT]     # fresh database, working dir with config.ini, console to a file
#                                    # (or to STDOUT, e.g. a FIFO); BENCH_WORK=<new dir> first for a second one
#   bench_seed_devices 1000 10       # phone_info rows dev0000.. with 10 schedule blocks each
#   bench_seed_admin                 # administrator bench / benchpass
#   bench_login                      # sets BENCH_TOKEN (exported for wrk scripts)
#   bench_start_baseline             # minimal Beast server answering a fixed 200
#   bench_baseline                   # loads the baseline, prints the table head and its row
#   bench_report "(x) name" [wrk args...] "$BENCH_URL/path"   # one row: req/s, p50, p99, ratio
#
# Run it through scripts/bench.sh, which starts MariaDB and mosquitto on loopback, or point
# BRISVANE_TEST_MYSQL_HOST/_PORT/_USER/_PASSWORD (and BRISVANE_TEST_MQTT_PORT) at running servers.
# Needs wrk, curl and the mariadb client. Settings (environment):
#   DURATION (10s), THREADS (4), CONNECTIONS (64), BASE_WORKERS (4), PORT_APP, PORT_BASE,
#   BENCH_KEEP=1 keeps the scratch directory (its path is printed at the end).
# Everything started here is stopped by its pid at exit (INT and TERM included; the service also dies
# with this shell, through its parent-death signal); the databases are dropped.

BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_REPO=$(cd "$BENCH_LIB_DIR/../.." && pwd)
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
BASE_WORKERS=${BASE_WORKERS:-4}
BENCH_PIDS=()
BENCH_DB=""
BENCH_DBS=()
BENCH_SERVICE_PID=""

bench_die() {
  echo "bench: $*" >&2
  exit 1
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
bench_free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  bench_die "no free port"
}

bench_wait_port() {  # port [tries of 0.1 s]
  for _ in $(seq "${2:-300}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

bench_mysql() {  # [database] < SQL
  MYSQL_PWD="$BRISVANE_TEST_MYSQL_PASSWORD" mysql --protocol=TCP -h "$BRISVANE_TEST_MYSQL_HOST" \
    -P "$BRISVANE_TEST_MYSQL_PORT" -u "$BRISVANE_TEST_MYSQL_USER" --batch --skip-column-names "$@"
}

bench_cleanup() {
  local pid
  if [ -n "$BENCH_SERVICE_PID" ] && kill -0 "$BENCH_SERVICE_PID" 2>/dev/null; then
    bench_stop_service
  fi
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for db in "${BENCH_DBS[@]}"; do echo "DROP DATABASE IF EXISTS \`$db\`" | bench_mysql 2>/dev/null || true; done
  if [ -n "${BENCH_ROOT:-}" ]; then
    if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "scratch kept: $BENCH_ROOT"; else rm -rf "$BENCH_ROOT"; fi
  fi
}

bench_init() {  # BUILD_DIR
  BENCH_BUILD=$(cd "${1:?build dir}" && pwd)
  [ -x "$BENCH_BUILD/brisvane" ] || bench_die "$BENCH_BUILD/brisvane is missing (build it in Release)"
  for v in BRISVANE_TEST_MYSQL_HOST BRISVANE_TEST_MYSQL_PORT BRISVANE_TEST_MYSQL_USER; do
    [ -n "${!v:-}" ] || bench_die "$v is not set (run the benchmark through scripts/bench.sh, or point BRISVANE_TEST_MYSQL_* at a MariaDB)"
  done
  for tool in wrk curl mysql; do command -v "$tool" >/dev/null || bench_die "$tool is not installed"; done
  BENCH_ROOT=$(mktemp -d /tmp/brisvane-bench.XXXXXX)
  BENCH_WORK="$BENCH_ROOT/work"
  mkdir -p "$BENCH_WORK"
  PORT_APP=${PORT_APP:-$(bench_free_port)}
  PORT_BASE=${PORT_BASE:-$(bench_free_port)}
  BENCH_URL="http://127.0.0.1:$PORT_APP"
  BENCH_BASE_URL="http://127.0.0.1:$PORT_BASE"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Writes config.ini (test database, loopback only, no autostart) and starts the binary in the
# working directory with its console in $BENCH_ROOT/console.out (or in STDOUT). The binary creates
# its tables. It gets SIGKILL when this shell dies (setpriv --pdeathsig), so no crash leaves it running.
bench_start_service() {  # [STDOUT]
  local console=${1:-$BENCH_ROOT/console.out} deathsig=()
  mkdir -p "$BENCH_WORK"
  BENCH_DB="brisvane_bench_$$_$RANDOM"
  BENCH_DBS+=("$BENCH_DB")
  echo "CREATE DATABASE \`$BENCH_DB\`" | bench_mysql || bench_die "cannot create the database"
  local pw=${BRISVANE_TEST_MYSQL_PASSWORD:-}
  pw=${pw//\\/\\\\}
  pw=${pw//\"/\\\"}
  cat >"$BENCH_WORK/config.ini" <<EOF
[tcp]
hostip=127.0.0.1
hostport=$PORT_APP
[mysql]
host=$BRISVANE_TEST_MYSQL_HOST
port=$BRISVANE_TEST_MYSQL_PORT
user=$BRISVANE_TEST_MYSQL_USER
password="$pw"
db=$BENCH_DB
[depends]
mqtt_server_addr=127.0.0.1:${BRISVANE_TEST_MQTT_PORT:-1883}
[task]
autostart=false
EOF
  # The fake adb (no state directory: every call answers at once) keeps the real one untouched.
  command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)
  (cd "$BENCH_WORK" && exec env -u BRISVANE_ENCRYPTION_KEY VORN_ENV=dev PATH="$BENCH_REPO/tests/fixtures/bin:$PATH" \
    "${deathsig[@]}" "$BENCH_BUILD/brisvane" >"$console" 2>"$BENCH_ROOT/console.err" </dev/null) &
  BENCH_SERVICE_PID=$!
  bench_wait_port "$PORT_APP" || { cat "$BENCH_ROOT/console.err" >&2; bench_die "the service did not start"; }
}

# SIGINT (the service's own clean-up, which ends the process); waits for it.
bench_stop_service() {
  [ -n "$BENCH_SERVICE_PID" ] || return 0
  kill -INT "$BENCH_SERVICE_PID" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$BENCH_SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$BENCH_SERVICE_PID" 2>/dev/null || true
  wait "$BENCH_SERVICE_PID" 2>/dev/null || true
  BENCH_SERVICE_PID=""
}

# Log lines in logs/run*.log that contain TEXT (fixed string).
bench_log_count() {
  cat "$BENCH_WORK"/logs/run*.log 2>/dev/null | grep -cF -- "$1" || true
}

bench_seed_devices() {  # DEVICES BLOCKS: devNNNN, blocks NNNN<28 digits> from b:00 to b:50
  awk -v n="${1:-1000}" -v k="${2:-10}" 'BEGIN {
    for (d = 0; d < n; d++) {
      if (d % 100 == 0) printf "%sINSERT INTO phone_info (deviceId, deviceSn, props) VALUES ", (d ? ";\n" : "")
      else printf ","
      props = "["
      for (b = 0; b < k; b++)
        props = props (b ? "," : "") sprintf("{\"schedule_id\":\"%04d%028d\",\"script_name\":\"demo.air\",\"enabled\":true,\"start_time\":\"%d:00\",\"end_time\":\"%d:50\",\"max_occupied_minutes\":30}", d, b, b % 24, b % 24)
      printf "(\"dev%04d\",\"dev%04d\",\x27%s]\x27)", d, d, props
    }
    print ";"
  }' | bench_mysql "$BENCH_DB" || bench_die "seeding devices failed"
}

# The administrator, stored in the legacy digest form the service replaces at the first login.
bench_seed_admin() {
  echo "INSERT INTO users (userNo, userName, password, role) VALUES ('bench', 'Bench', MD5('benchpass'), '9')" |
    bench_mysql "$BENCH_DB" || bench_die "seeding the administrator failed"
}

bench_login() {
  local reply
  reply=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"accountNo":"bench","password":"benchpass"}' \
    "$BENCH_URL/login")
  BENCH_TOKEN=$(printf '%s' "$reply" | sed -n 's/.*"userToken":"\([^"]*\)".*/\1/p')
  [ -n "$BENCH_TOKEN" ] || bench_die "login failed: $reply"
  export BENCH_TOKEN
}

bench_start_baseline() {
  "$BENCH_BUILD/bench/bench_http_baseline" "$PORT_BASE" "$BASE_WORKERS" >"$BENCH_ROOT/baseline.out" 2>&1 &
  BENCH_PIDS+=($!)
  bench_wait_port "$PORT_BASE" || bench_die "the baseline server did not start"
}

# "1.23ms" -> 1.23
bench_to_ms() {
  awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000} else print 0 }'
}

# wrk with the settings above; prints "rps p50_ms p99_ms requests non2xx_or_errors".
bench_load() {
  local out rps p50 p99 reqs bad
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@")
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  p50=$(bench_to_ms "$(echo "$out" | awk '$1=="50%"{print $2}')")
  p99=$(bench_to_ms "$(echo "$out" | awk '$1=="99%"{print $2}')")
  reqs=$(echo "$out" | awk '/requests in/{print $1}')
  bad=$(echo "$out" | awk '/Non-2xx/{n+=$NF} /Socket errors/{for(i=1;i<=NF;i++) if ($i ~ /^[0-9]+,?$/) n+=$i} END{print n+0}')
  echo "${rps:-0} ${p50:-0} ${p99:-0} ${reqs:-0} ${bad:-0}"
}

bench_baseline() {
  local n b bad
  read -r BENCH_BASE_RPS BENCH_BASE_P50 BENCH_BASE_P99 n bad < <(bench_load "$BENCH_BASE_URL/")
  printf "%-44s %10s %9s %9s %7s %9s\n" scenario req/s p50_ms p99_ms ratio non2xx
  printf "%-44s %10.0f %9.3f %9.3f %7s %9s\n" "baseline (fixed 200, $BASE_WORKERS threads)" "$BENCH_BASE_RPS" \
    "$BENCH_BASE_P50" "$BENCH_BASE_P99" "1.00" "$bad"
}

# One row against the baseline loaded last; "non2xx" counts non-2xx answers and socket errors
# (an unmatched path answers 404 by design).
bench_report() {
  local name=$1 r p50 p99 n bad
  shift
  read -r r p50 p99 n bad < <(bench_load "$@")
  printf "%-44s %10.0f %9.3f %9.3f %7.2f %9s\n" "$name" "$r" "$p50" "$p99" \
    "$(awk -v a="$r" -v b="$BENCH_BASE_RPS" 'BEGIN{print (b > 0 ? a / b : 0)}')" "$bad"
}
