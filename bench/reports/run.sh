#!/usr/bin/env bash
# Report queries through the real binary. A fresh database gets 1,000,000 report_records and
# 1,000,000 report_income_history rows over 1,000 devices x 10 scripts (LOAD DATA); then wrk at
# 8 connections measures, next to the baseline GET /list_devices_tasks of the same process:
#   (a) a filtered first page: one device, four months;
#   (b) the last page of the unfiltered listing;
#   (c) a one-year analysis by month of one device.
# The same runs again with the indexes the start-up migration adds dropped (the tables as first
# specified), and the restart that adds them back is timed. EXPLAIN of every statement is printed.
#   bench/reports/run.sh BUILD_DIR      (a Release build; needs wrk, the mysql client and
#                                        BRISVANE_TEST_MYSQL_*)
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
duration="${DURATION:-5s}"
rows="${ROWS:-1000000}"
port="${PORT:-18561}"
db="bench_reports_$$_$RANDOM"
work="$(mktemp -d)"
token="bench-report-token-$RANDOM$RANDOM"
pid=""

: "${BRISVANE_TEST_MYSQL_HOST:?}" "${BRISVANE_TEST_MYSQL_USER:?}"
password="${BRISVANE_TEST_MYSQL_PASSWORD:-}"
umask 077
cat >"$work/client.cnf" <<CNF
[client]
host=$BRISVANE_TEST_MYSQL_HOST
port=${BRISVANE_TEST_MYSQL_PORT:-3306}
user=$BRISVANE_TEST_MYSQL_USER
password="$password"
CNF
sql() { mysql --defaults-extra-file="$work/client.cnf" --local-infile=1 "$@"; }

stop_service() {  # SIGINT, SIGKILL after 10 s
  if [[ -n "$pid" ]]; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_service
  sql -e "DROP DATABASE IF EXISTS \`$db\`" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

quoted_password="${password//\\/\\\\}"
quoted_password="${quoted_password//\"/\\\"}"
mkdir -p "$work/run/tmp"
cat >"$work/run/config.ini" <<INI
[misc]
my_id=1234567890123456789
[mysql]
host=$BRISVANE_TEST_MYSQL_HOST
port=${BRISVANE_TEST_MYSQL_PORT:-3306}
user=$BRISVANE_TEST_MYSQL_USER
password="$quoted_password"
db=$db
[tcp]
hostip=127.0.0.1
hostport=$port
[depends]
mqtt_server_addr=127.0.0.1:1
[task]
autostart=false
INI

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# The service gets SIGKILL when this shell dies (setpriv --pdeathsig), so no crash leaves it running.
start_service() {  # sets pid and started_in (seconds until the service answers HTTP)
  local t0 t1
  if listening; then echo "port $port is taken"; exit 1; fi
  t0=$(date +%s.%N)
  (cd "$work/run" && PATH="$src/tests/fixtures/bin:$PATH" BRISVANE_INSTALL_FILE=/nonexistent/install.ini \
     TMPDIR="$work/run/tmp" exec setpriv --pdeathsig KILL "$build/brisvane" >"$work/run/out.log" 2>&1) &
  pid=$!
  for _ in $(seq 12000); do
    listening && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/run/out.log"; exit 1; }
    sleep 0.05
  done
  t1=$(date +%s.%N)
  started_in=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b-a}')
}

start_service
echo "== first start (creates the database and its tables): $started_in s"

echo "== loading $rows report_records and $rows report_income_history rows"
# The rows are computed by the server (its SEQUENCE engine), written out as TSV and loaded back.
last=$(( rows - 1 ))
sql -N -B -r "$db" -e "SELECT CONCAT('dev', LPAD(seq % 1000, 4, '0')), CONCAT('tok', LPAD(seq % 1000, 4, '0'), 'abcdef'),
  CONCAT('script', (seq DIV 1000) % 10), CONCAT('ser', seq), 'info', CONCAT('step ', seq DIV 1000),
  CONCAT('{\"step\":', seq DIV 1000, ',\"ok\":true}'), t, t
  FROM (SELECT seq, DATE_FORMAT(TIMESTAMPADD(SECOND, seq * 31, '2024-01-01'), '%Y-%m-%d %H:%i:%s') t
        FROM seq_0_to_$last) s" >"$work/records.tsv"
sql -N -B -r "$db" -e "SELECT CONCAT('dev', LPAD(seq % 1000, 4, '0')), CONCAT('script', (seq DIV 1000) % 10),
  ((seq DIV 1000) * 37) % 100000, ROUND((seq DIV 1000) * 0.05, 2), CONCAT('ser', seq), '\\\\N',
  DATE_FORMAT(TIMESTAMPADD(SECOND, seq * 31, '2024-01-01'), '%Y-%m-%d %H:%i:%s')
  FROM seq_0_to_$last" >"$work/income.tsv"
t0=$(date +%s)
sql "$db" <<SQL
SET time_zone = '+00:00';
LOAD DATA LOCAL INFILE '$work/records.tsv' INTO TABLE report_records
  (device_id, user_token, script_name, serial, report_type, description, content, createTime, modifyTime);
LOAD DATA LOCAL INFILE '$work/income.tsv' INTO TABLE report_income_history
  (device_id, script_name, coin, cash, serial, description, createTime);
INSERT INTO phone_info (deviceId, deviceSn, deviceName, displayCaption, ipAddress)
  SELECT CONCAT('dev', LPAD(seq, 4, '0')), CONCAT('sn', seq), CONCAT('Phone ', seq), NULL,
         CONCAT('10.0.', seq DIV 256, '.', seq % 256, ':5555') FROM seq_0_to_999;
INSERT INTO users (userNo, userName, password, role, token)
  VALUES ('bench', 'bench', 'x', '0', SHA2('$token', 256));
ANALYZE TABLE report_records, report_income_history, phone_info;
SQL
echo "   loaded in $(( $(date +%s) - t0 )) s"

export BENCH_TOKEN="$token"
url="http://127.0.0.1:$port"
to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0} else {sub(/s$/,"",v); print v*1000} }'; }
load() {  # name lua-script [BENCH_PATH]
  local name=$1 script=$2 out rps p50 p99 errors
  out=$(BENCH_PATH="${3:-}" wrk -t2 -c8 -d"$duration" --latency -s "$here/$script" "$url")
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1=="50%"{print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1=="99%"{print $2}')")
  errors=$(echo "$out" | awk '/Non-2xx/{print $NF}')
  printf "%-44s %9.1f %9.2f %9.2f %8s\n" "$name" "$rps" "$p50" "$p99" "${errors:-0}"
}
scenarios() {
  printf "%-44s %9s %9s %9s %8s\n" scenario req/s p50_ms p99_ms non-2xx
  load "baseline GET /list_devices_tasks" fixed.lua /list_devices_tasks
  load "(a) records: device + 4 months, first page" filtered_page.lua
  load "(b) records: last page, no filter" fixed.lua "/get_report_records?pageNum=$(( rows / 10 ))"
  load "(c) analysis: one device, 2024 by month" analysis_year.lua
}
statements() {  # EXPLAIN of the statements the three scenarios run (device dev0042, script script3)
  local records="SELECT r.id, r.device_id, r.user_token, r.script_name, r.serial, r.report_type, r.description, r.content, r.createTime, r.modifyTime FROM report_records r JOIN (SELECT id FROM report_records WHERE 1=1"
  local outer=") page ON page.id = r.id ORDER BY r.createTime DESC, r.id DESC"
  local filter="AND device_id = 'dev0042' AND createTime >= '2024-02-29 16:00:00' AND createTime <= '2024-06-30 15:59:59'"
  local history="FROM report_income_history ri JOIN phone_info pi ON ri.device_id = pi.deviceId WHERE 1=1 AND device_id = 'dev0042'"
  local pair="$history AND device_id = 'dev0042' AND script_name = 'script3'"
  local i=0
  while IFS= read -r stmt; do
    i=$((i + 1))
    echo "-- [$i] $stmt"
    sql -t "$db" -e "EXPLAIN $stmt"
  done <<STMTS
SELECT COUNT(*) as total FROM report_records WHERE 1=1 $filter
$records $filter ORDER BY createTime DESC, id DESC LIMIT 10 OFFSET 0$outer
SELECT COUNT(*) as total FROM report_records WHERE 1=1
$records ORDER BY createTime DESC, id DESC LIMIT 10 OFFSET $(( rows - 10 ))$outer
SELECT DISTINCT ri.device_id, ri.script_name $history AND ri.createTime >= '2023-12-31 16:00:00' AND ri.createTime <= '2024-12-31 15:59:59'
SELECT ri.cash, ri.coin $pair AND ri.createTime < '2023-12-31 16:00:00' ORDER BY ri.createTime DESC, ri.id DESC LIMIT 1
SELECT ri.id, ri.cash, ri.coin, ri.createTime, pi.deviceName, pi.displayCaption $pair AND ri.createTime >= '2023-12-31 16:00:00' AND ri.createTime <= '2024-12-31 15:59:59' ORDER BY device_id ASC, ri.createTime ASC, ri.id ASC LIMIT 2000
STMTS
}

echo
echo "== with the report indexes (wrk -t2 -c8 -d$duration)"
scenarios
statements

added="report_records:idx_create_time report_records:idx_device_create_time report_income_history:idx_create_time report_income_history:idx_device_script_time"
drops=""
for pair in $added; do drops+="ALTER TABLE ${pair%%:*} DROP INDEX ${pair##*:}; "; done
sql "$db" -e "$drops"
echo
echo "== without them: the tables' own keys only (wrk -t2 -c8 -d$duration)"
scenarios
statements

stop_service
echo
start_service
echo "== restart adding the indexes to the filled tables: $started_in s"
stop_service
