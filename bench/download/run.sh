#!/usr/bin/env bash
# Upgrade download: one SIZE_MB "exe" item served by the test file server (tests/support/file_server.py),
# fetched in turns by the real service (an upgrade_inform command through the broker, until its
# "主程序升级包已下载" line) and by `curl -o` of the same URL. Prints each round's throughput, the ratio
# service/curl and the growth of the service's RSS during its download.
#   bench/download/run.sh [BUILD_DIR]     (default build-rel; needs BRISVANE_TEST_MYSQL_*, BRISVANE_TEST_MQTT_*,
#                                          python3, curl, mosquitto_pub, mariadb client)
# ROUND_LIMIT (300 s) bounds each round of the service.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build-rel}
SIZE_MB=${SIZE_MB:-200}
ROUNDS=${ROUNDS:-3}
: "${BRISVANE_TEST_MYSQL_HOST:?}" "${BRISVANE_TEST_MQTT_HOST:?}" "${BRISVANE_TEST_MQTT_PORT:?}"
source "$ROOT/scripts/lib/deps.sh"

WORK=$(mktemp -d)
ID="bench-dl-$$-$RANDOM"
DB="bench_download_$$"
FS_PID=""
SVC_PID=""
SUB_PID=""
# Ends what this script started, by pid, each wait bounded.
cleanup() {
  local pid
  if [ -n "$SVC_PID" ]; then
    kill -INT "$SVC_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SVC_PID" 2>/dev/null || true
  fi
  for pid in $SUB_PID $FS_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in $SVC_PID $SUB_PID $FS_PID; do wait "$pid" 2>/dev/null || true; done
  mariadb -h "$BRISVANE_TEST_MYSQL_HOST" -P "$BRISVANE_TEST_MYSQL_PORT" -u "$BRISVANE_TEST_MYSQL_USER" \
    -p"$BRISVANE_TEST_MYSQL_PASSWORD" -e "DROP DATABASE IF EXISTS \`$DB\`" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The program directory is a link of the binary in WORK, so bin/ lands there.
mkdir -p "$WORK/prog" "$WORK/run" "$WORK/files"
ln "$BUILD/brisvane" "$WORK/prog/brisvane" 2>/dev/null || cp "$BUILD/brisvane" "$WORK/prog/brisvane"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/files/item.bin"
SHA=$(sha256sum "$WORK/files/item.bin" | cut -d' ' -f1)
BYTES=$((SIZE_MB * 1024 * 1024))

python3 "$ROOT/tests/support/file_server.py" --root "$WORK/files" --log "$WORK/requests.log" >"$WORK/fs.out" &
FS_PID=$!
for _ in $(seq 100); do grep -q '^PORT ' "$WORK/fs.out" 2>/dev/null && break; sleep 0.1; done
URL="http://127.0.0.1:$(awk '/^PORT/{print $2}' "$WORK/fs.out")/file/item.bin"

cat >"$WORK/run/config.ini" <<EOF
[misc]
my_id=$ID
[tcp]
hostip=127.0.0.1
hostport=$(free_port)
[depends]
mqtt_server_addr=$BRISVANE_TEST_MQTT_HOST:$BRISVANE_TEST_MQTT_PORT
[mysql]
host=$BRISVANE_TEST_MYSQL_HOST
port=$BRISVANE_TEST_MYSQL_PORT
user=$BRISVANE_TEST_MYSQL_USER
password=$BRISVANE_TEST_MYSQL_PASSWORD
db=$DB
[task]
autostart=false
EOF
# The service gets SIGKILL when this shell dies (setpriv --pdeathsig), so no crash leaves it running.
(cd "$WORK/run" && exec env VORN_ENV=dev setpriv --pdeathsig KILL "$WORK/prog/brisvane" >"$WORK/svc.out" 2>"$WORK/svc.err") &
SVC_PID=$!

pub() { mosquitto_pub -h "$BRISVANE_TEST_MQTT_HOST" -p "$BRISVANE_TEST_MQTT_PORT" -q 2 -t "qorn/$ID/down" -m "$1"; }
mosquitto_sub -h "$BRISVANE_TEST_MQTT_HOST" -p "$BRISVANE_TEST_MQTT_PORT" -q 2 -t "qorn/$ID/up" >"$WORK/up.log" &
SUB_PID=$!
# The link is up once a probe is answered.
for _ in $(seq 150); do
  pub '{"cmd":"package_scripts","extra":{},"cookie":"probe"}'
  grep -q '"cookie":"probe"' "$WORK/up.log" 2>/dev/null && break
  sleep 0.2
done
grep -q '"cookie":"probe"' "$WORK/up.log" || { echo "the service did not answer on the MQTT link"; tail "$WORK/svc.out" "$WORK/svc.err"; exit 1; }

now() { date +%s.%N; }
rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$SVC_PID/status"; }
mbps() { awk -v b="$BYTES" -v s="$1" 'BEGIN{printf "%.1f", b / 1048576 / s}'; }

printf "%-6s %12s %12s %7s %14s\n" round "curl MiB/s" "svc MiB/s" ratio "RSS growth KiB"
for i in $(seq "$ROUNDS"); do
  t0=$(now)
  curl -s -o "$WORK/curl.out" "$URL"
  t1=$(now)
  rm -f "$WORK/curl.out"
  curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}')

  rss0=$(rss_kb)
  peak=$rss0
  line="主程序升级包已下载: $URL -> $WORK/prog/bin/item$i"
  t0=$(now)
  pub "{\"cmd\":\"upgrade_inform\",\"extra\":{},\"data\":[{\"style\":\"exe\",\"name\":\"item$i\",\"publishUrl\":\"$URL\",\"sha256\":\"$SHA\"}]}"
  limit=$(( $(date +%s) + ${ROUND_LIMIT:-300} ))
  until grep -qF "$line" "$WORK/run/logs/run.log"; do
    r=$(rss_kb); [ "${r:-0}" -gt "$peak" ] && peak=$r
    kill -0 "$SVC_PID" 2>/dev/null || { echo "round $i: the service ended"; tail "$WORK/svc.out" "$WORK/svc.err"; exit 1; }
    [ "$(date +%s)" -lt "$limit" ] || { echo "round $i: no download line within ${ROUND_LIMIT:-300} s"; exit 1; }
    sleep 0.01
  done
  t1=$(now)
  svc_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}')
  cmp -s "$WORK/files/item.bin" "$WORK/prog/bin/item$i" || { echo "round $i: downloaded file differs"; exit 1; }
  rm -f "$WORK/prog/bin/item$i"
  printf "%-6s %12s %12s %7.2f %14s\n" "$i" "$(mbps "$curl_s")" "$(mbps "$svc_s")" \
    "$(awk -v c="$curl_s" -v s="$svc_s" 'BEGIN{print c / s}')" "$((peak - rss0))"
done
