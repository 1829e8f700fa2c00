#!/usr/bin/env bash
# Static files and uploads of the real binary, each next to its baseline in the same run (lib.sh):
#   (e) GET /web/app.js (13.6 KB) at 64 connections against nginx (nginx-light, 4 workers, the same
#       file under the same path); target: at least 0.5 of nginx's requests/s.
#   (f) a 100 MB upload to POST /package_scripts against `cp` of the same file on the same disk;
#       targets: at least 0.5 of cp's throughput, and the service's RSS (sampled every 20 ms) grows
#       by less than 16 MB. Two bodies: (f1) 100 MB that is no zip (the body is received and stored,
#       then the repacking refuses it at once: the receiving path alone) and (f2) a package with one
#       stored 100 MB member (received, unpacked and deflated again: the whole upload).
#   The upload's body is the multipart form of the file, streamed by curl -T; cp copies that body.
#   For reference, the same curl -T to an nginx location that discards the body: the client's floor.
#   (g) DOWNLOADS (20) clients fetching a 200 MB file of the web root over and over for DURATION while
#       one connection sends POST /mock (1 KB) back to back; baselines: POST /mock alone, and POST /mock
#       while the same downloads come from nginx (the clients' own load; aggregate MB/s of nginx).
#       Targets: the service's RSS (sampled every 20 ms) grows by less than 64 MB, POST /mock p99
#       under 50 ms during the downloads.
#   bench/http/static_upload.sh BUILD_DIR    (Release build; settings as in lib.sh, RUNS (3), DOWNLOADS (20))
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init "${1:?build dir}"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || bench_die "nginx is not installed (nginx-light)"
for tool in hyperfine zip; do command -v "$tool" >/dev/null || bench_die "$tool is not installed"; done
RUNS=${RUNS:-3}
bench_start_service
bench_seed_admin
bench_login

# The file both servers serve: 13.6 KB of script text.
mkdir -p "$BENCH_WORK/web"
awk 'BEGIN { s = ""; while (length(s) < 13600) s = s "function f" length(s) "(a, b) { return a + b; }\n"; printf "%s", substr(s, 1, 13600) }' \
  >"$BENCH_WORK/web/app.js"

PORT_NGINX=$(bench_free_port)
NGINX_DIR="$BENCH_ROOT/nginx"
mkdir -p "$NGINX_DIR"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
{
  echo "$user_line"
  echo "worker_processes 4;"
  echo "daemon off;"
  echo "pid $NGINX_DIR/nginx.pid;"
  echo "error_log $NGINX_DIR/error.log;"
  echo "events { worker_connections 1024; }"
  echo "http {"
  echo "  types { text/javascript js; }"
  echo "  access_log $NGINX_DIR/access.log;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $NGINX_DIR/$t;"; done
  echo "  keepalive_requests 100000;"
  echo "  server { listen 127.0.0.1:$PORT_NGINX; root $BENCH_WORK;"
  echo "    location = /sink { client_max_body_size 0; return 204; } }"
  echo "}"
} >"$NGINX_DIR/nginx.conf"
"$NGINX" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" 2>"$NGINX_DIR/start.err" &
BENCH_PIDS+=($!)
bench_wait_port "$PORT_NGINX" || { cat "$NGINX_DIR/start.err" >&2; bench_die "nginx did not start"; }
curl -s "http://127.0.0.1:$PORT_NGINX/web/app.js" | cmp -s - "$BENCH_WORK/web/app.js" || bench_die "nginx does not serve the file"
curl -s "$BENCH_URL/web/app.js" | cmp -s - "$BENCH_WORK/web/app.js" || bench_die "the service does not serve the file"

printf "%-44s %10s %9s %9s %7s %9s\n" scenario req/s p50_ms p99_ms ratio non2xx
read -r BENCH_BASE_RPS p50 p99 n bad < <(bench_load "http://127.0.0.1:$PORT_NGINX/web/app.js")
printf "%-44s %10.0f %9.3f %9.3f %7s %9s\n" "nginx-light GET /web/app.js (4 workers)" "$BENCH_BASE_RPS" "$p50" "$p99" 1.00 "$bad"
bench_report "(e) GET /web/app.js 13.6 KB" "$BENCH_URL/web/app.js"
echo "    target: ratio >= 0.50"

# 100 MB bodies on the scratch disk.
BIG_RAW="$BENCH_ROOT/raw100.bin"
head -c 100000000 /dev/urandom >"$BIG_RAW"
BIG_PKG="$BENCH_ROOT/pkg100.zip"
mkdir -p "$BENCH_ROOT/pkgsrc/big.air"
head -c 100000000 /dev/urandom >"$BENCH_ROOT/pkgsrc/big.air/blob.bin"
printf '{"scripts":{"version":"1"}}' >"$BENCH_ROOT/pkgsrc/big.air/manifest.json"
(cd "$BENCH_ROOT/pkgsrc" && zip -q -0 -r "$BIG_PKG" big.air)
rm -rf "$BENCH_ROOT/pkgsrc"

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$BENCH_SERVICE_PID/status"; }
# Runs the command while sampling the service's RSS; prints the growth in KB over the value before.
with_rss() {
  local before max r pid
  before=$(rss_kb)
  max=$before
  "$@" >/dev/null 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    r=$(rss_kb)
    [ "$r" -gt "$max" ] && max=$r
    sleep 0.02
  done
  wait "$pid" || true
  echo $((max - before))
}

# The multipart body of one file part, written once, so the client streams it from disk (curl -T;
# curl -F spends more time encoding than the service takes to receive).
multipart_file() {  # file body
  { printf -- '--bNdRy\r\nContent-Disposition: form-data; name="file"; filename="big.zip"\r\n\r\n'; cat "$1"
    printf -- '\r\n--bNdRy--\r\n'; } >"$2"
}
upload_cmd() {  # body
  echo "curl -s -m 60 -o /dev/null -X POST -H Authorization:$BENCH_TOKEN -H Content-Type:multipart/form-data;boundary=bNdRy -T $1 $BENCH_URL/package_scripts"
}

mean_s() {  # hyperfine json, command index
  awk -v want="$2" '/"mean":/ { gsub(/[",]/, "", $2); if (i++ == want) print $2 }' "$1"
}

echo
printf "%-52s %9s %9s %7s %12s\n" scenario mean_s MB/s ratio rss_growth
for body in raw pkg; do
  if [ "$body" = raw ]; then file=$BIG_RAW; label="(f1) upload 100 MB, receiving only (no zip)"; else
    file=$BIG_PKG; label="(f2) upload 100 MB package, repacked"; fi
  multipart_file "$file" "$BENCH_ROOT/body.bin"
  file="$BENCH_ROOT/body.bin"
  size=$(stat -c %s "$file")
  hyperfine -N --runs "$RUNS" --warmup 1 --export-json "$BENCH_ROOT/hf_$body.json" \
    --prepare "rm -f $BENCH_ROOT/copy.bin" "cp $file $BENCH_ROOT/copy.bin" "$(upload_cmd "$file")" \
    "curl -s -m 60 -o /dev/null -X POST -H Expect: -T $file http://127.0.0.1:$PORT_NGINX/sink" \
    >"$BENCH_ROOT/hf_$body.out" 2>&1 || { cat "$BENCH_ROOT/hf_$body.out" >&2; bench_die "hyperfine failed"; }
  cp_s=$(mean_s "$BENCH_ROOT/hf_$body.json" 0)
  up_s=$(mean_s "$BENCH_ROOT/hf_$body.json" 1)
  # shellcheck disable=SC2046
  growth=$(with_rss $(upload_cmd "$file"))
  printf "%-52s %9.3f %9.1f %7s %12s\n" "cp of the same file" "$cp_s" "$(awk -v s="$size" -v t="$cp_s" 'BEGIN{print s/t/1e6}')" 1.00 "-"
  sink_s=$(mean_s "$BENCH_ROOT/hf_$body.json" 2)
  printf "%-52s %9.3f %9.1f %7.2f %12s\n" "curl -T to nginx discarding it (the client's floor)" "$sink_s" \
    "$(awk -v s="$size" -v t="$sink_s" 'BEGIN{print s/t/1e6}')" "$(awk -v a="$cp_s" -v b="$sink_s" 'BEGIN{print a/b}')" "-"
  printf "%-52s %9.3f %9.1f %7.2f %9d KB\n" "$label" "$up_s" "$(awk -v s="$size" -v t="$up_s" 'BEGIN{print s/t/1e6}')" \
    "$(awk -v a="$cp_s" -v b="$up_s" 'BEGIN{print a/b}')" "$growth"
done
echo "    targets: ratio >= 0.50, rss growth < 16384 KB"
if ls "$BENCH_WORK/scripts" | grep -q '^temp_'; then echo "LEFTOVER temporary files in scripts/"; fi

DOWNLOADS=${DOWNLOADS:-20}
BIG_WEB="$BENCH_WORK/web/big.bin"
head -c 200000000 /dev/urandom >"$BIG_WEB"
[ "$(curl -s -o /dev/null -w '%{size_download}' "$BENCH_URL/web/big.bin")" = 200000000 ] || bench_die "the service does not serve big.bin"
DL_STOP="$BENCH_ROOT/downloads.stop"
DL_PIDS=()
start_downloads() {  # url log: DOWNLOADS loops, each finished download's byte count appended to log
  rm -f "$DL_STOP" "$2"
  DL_PIDS=()
  for _ in $(seq "$DOWNLOADS"); do
    (while [ ! -e "$DL_STOP" ]; do curl -s -m 120 -o /dev/null -w '%{size_download}\n' "$1" >>"$2" || true; done) &
    DL_PIDS+=($!)
    BENCH_PIDS+=($!)
  done
  DL_START=$(date +%s.%N)
}
stop_downloads() {  # log: waits for the downloads under way; prints the aggregate MB/s
  touch "$DL_STOP"
  wait "${DL_PIDS[@]}" 2>/dev/null || true
  awk -v t0="$DL_START" -v t1="$(date +%s.%N)" '{ n += $1 } END { printf "%.0f", n / (t1 - t0) / 1e6 }' "$1"
}
mock_load() { THREADS=1 CONNECTIONS=1 bench_load -s "$BENCH_LIB_DIR/post_1k.lua" "$BENCH_URL/mock"; }

echo
printf "%-52s %10s %9s %9s %9s %12s\n" scenario req/s p50_ms p99_ms MB/s rss_growth
read -r mock_rps p50 p99 n bad < <(mock_load)
printf "%-52s %10.0f %9.3f %9.3f %9s %12s\n" "POST /mock alone (1 connection)" "$mock_rps" "$p50" "$p99" - -
# The same downloads from nginx, with POST /mock to the service meanwhile: what the clients' load
# alone does to the service's latency on this host.
start_downloads "http://127.0.0.1:$PORT_NGINX/web/big.bin" "$BENCH_ROOT/dl_nginx.log"
read -r mock_rps p50 p99 n bad < <(mock_load)
mbs=$(stop_downloads "$BENCH_ROOT/dl_nginx.log")
printf "%-52s %10.0f %9.3f %9.3f %9s %12s\n" "POST /mock during $DOWNLOADS nginx-light downloads" "$mock_rps" "$p50" "$p99" "$mbs" -
rss_before=$(rss_kb)
start_downloads "$BENCH_URL/web/big.bin" "$BENCH_ROOT/dl_app.log"
(max=$rss_before; while [ ! -e "$DL_STOP" ]; do r=$(rss_kb); [ "$r" -gt "$max" ] && max=$r && echo "$max" >"$BENCH_ROOT/rss_max"; sleep 0.02; done) &
sampler=$!
BENCH_PIDS+=($sampler)
echo "$rss_before" >"$BENCH_ROOT/rss_max"
read -r mock_rps p50 p99 n bad < <(mock_load)
mbs=$(stop_downloads "$BENCH_ROOT/dl_app.log")
wait "$sampler" 2>/dev/null || true
printf "%-52s %10.0f %9.3f %9.3f %9s %9d KB\n" "(g) POST /mock during $DOWNLOADS downloads of 200 MB" "$mock_rps" "$p50" "$p99" "$mbs" \
  $(($(cat "$BENCH_ROOT/rss_max") - rss_before))
echo "    targets: p99 < 50 ms, rss growth < 65536 KB"
bench_stop_service
