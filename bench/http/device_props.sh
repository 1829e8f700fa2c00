#!/usr/bin/env bash
# Device tag and display caption listings under load on the real binary: GET /get_device_tags and
# GET /get_device_display_caption?active=1d over 1,000 devices, wrk at 64 connections, next to the
# minimal Beast baseline server in the same run.
#   bench/http/device_props.sh BUILD_DIR   (Release build; needs wrk, the mysql client and
#                                           BRISVANE_TEST_MYSQL_HOST/_PORT/_USER/_PASSWORD)
# The service runs from a fresh working directory with its own config.ini, logging and database
# (created here, dropped at the end); tests/fixtures/bin stands in for adb.
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DURATION=${DURATION:-10s}
DEVICES=${DEVICES:-1000}
WORKERS=${WORKERS:-$(nproc)}
: "${BRISVANE_TEST_MYSQL_HOST:?}" "${BRISVANE_TEST_MYSQL_PORT:?}" "${BRISVANE_TEST_MYSQL_USER:?}"
export MYSQL_PWD="${BRISVANE_TEST_MYSQL_PASSWORD:-}"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT_APP=${PORT_APP:-$(free_port)}
PORT_BASE=${PORT_BASE:-$(free_port)}
DB="bench_devprops_$$"
WORK=$(mktemp -d)
TOKEN="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
sql() { mysql -h "$BRISVANE_TEST_MYSQL_HOST" -P "$BRISVANE_TEST_MYSQL_PORT" -u "$BRISVANE_TEST_MYSQL_USER" "$@"; }

APP_PID= BASE_PID=
cleanup() {
  for pid in $APP_PID $BASE_PID; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in $APP_PID $BASE_PID; do wait "$pid" 2>/dev/null || true; done
  sql -e "DROP DATABASE IF EXISTS \`$DB\`" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

pw_quoted=$(printf '%s' "$MYSQL_PWD" | sed 's/[\\"]/\\&/g')
cat >"$WORK/config.ini" <<INI
[tcp]
hostport=$PORT_APP
[mysql]
host=$BRISVANE_TEST_MYSQL_HOST
port=$BRISVANE_TEST_MYSQL_PORT
user=$BRISVANE_TEST_MYSQL_USER
password="$pw_quoted"
db=$DB
INI

(cd "$WORK" && exec env PATH="$ROOT/tests/fixtures/bin:$PATH" FAKE_ADB_DIR="$WORK/adb" VORN_ENV=dev \
  "$BUILD/brisvane" >"$WORK/stdout" 2>"$WORK/stderr") &
APP_PID=$!
"$BUILD/bench/bench_http_baseline" "$PORT_BASE" "$WORKERS" >"$WORK/base.out" 2>&1 &
BASE_PID=$!

for _ in $(seq 300); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT_APP") 2>/dev/null && break
  kill -0 "$APP_PID" 2>/dev/null || { echo "service ended:"; tail -20 "$WORK/stderr" "$WORK/stdout"; exit 1; }
  sleep 0.1
done

digest=$(printf '%s' "$TOKEN" | sha256sum | cut -d' ' -f1)
sql "$DB" <<SQL
INSERT INTO users (userNo, userName, password, token, role) VALUES ('bench', 'bench', 'x', '$digest', '0');
INSERT INTO phone_info (deviceId, deviceSn, displayCaption, tags)
  SELECT CONCAT('DEV', LPAD(seq, 5, '0')), CONCAT('SN', seq), CONCAT('caption ', seq),
         CONCAT('["line-', seq MOD 7, '","group-', seq MOD 13, '","tag"]')
  FROM seq_1_to_$DEVICES;
SQL

to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0} else {sub(/s$/,"",v); print v*1000} }'; }
load() {  # wrk args...; prints "rps p50 p99 non2xx"
  local out rps p50 p99 bad
  out=$(wrk -t4 -c64 -d"$DURATION" --latency "$@")
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1=="50%"{print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1=="99%"{print $2}')")
  bad=$(echo "$out" | awk '/Non-2xx/{print $NF}')
  echo "$rps $p50 $p99 ${bad:-0}"
}

check() {  # path expected-count
  local body
  body=$(curl -sf -H "Authorization: $TOKEN" "http://127.0.0.1:$PORT_APP$1")
  echo "$body" | grep -q "\"count\":$2," || { echo "unexpected reply of $1: ${body:0:200}"; exit 1; }
}
check "/get_device_tags" "$DEVICES"
check "/get_device_display_caption?active=1d" "$DEVICES"

echo "devices=$DEVICES connections=64 duration=$DURATION service workers=one per CPU ($(nproc)) baseline workers=$WORKERS"
printf "%-44s %10s %9s %9s %7s %7s\n" scenario req/s p50_ms p99_ms ratio non2xx
read -r B_RPS B_P50 B_P99 B_BAD < <(load "http://127.0.0.1:$PORT_BASE/")
printf "%-44s %10.0f %9.3f %9.3f %7s %7s\n" "baseline (fixed 200)" "$B_RPS" "$B_P50" "$B_P99" "1.00" "$B_BAD"
report() {
  local name=$1 path=$2 R P50 P99 BAD
  read -r R P50 P99 BAD < <(load -H "Authorization: $TOKEN" "http://127.0.0.1:$PORT_APP$path")
  printf "%-44s %10.0f %9.3f %9.3f %7.2f %7s\n" "$name" "$R" "$P50" "$P99" \
    "$(awk -v a="$R" -v b="$B_RPS" 'BEGIN{print a/b}')" "$BAD"
}
report "GET /get_device_tags" "/get_device_tags"
report "GET /get_device_display_caption?active=1d" "/get_device_display_caption?active=1d"
