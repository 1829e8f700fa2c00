#!/usr/bin/env bash
# Device tag and display caption listings of the real binary next to a minimal Beast server, in the
# same run (lib.sh): GET /get_device_tags and GET /get_device_display_caption?active=1d over 1,000
# devices, each with three tags and a caption.
#   bench/http/device_props.sh BUILD_DIR       (Release build; see lib.sh for the settings)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DEVICES=${DEVICES:-1000}
bench_init "${1:?build dir}"
bench_start_service
bench_seed_devices "$DEVICES" 0
echo "UPDATE phone_info SET displayCaption = CONCAT('caption ', deviceId),
        tags = CONCAT('[\"line-', RIGHT(deviceId, 1), '\",\"group-', RIGHT(deviceId, 2), '\",\"tag\"]')" |
  bench_mysql "$BENCH_DB" || bench_die "seeding tags and captions failed"
bench_seed_admin
bench_login
bench_start_baseline

for path in "/get_device_tags" "/get_device_display_caption?active=1d"; do
  reply=$(curl -s -H "Authorization: $BENCH_TOKEN" "$BENCH_URL$path")
  [[ "$reply" == *"\"count\":$DEVICES,"* ]] || bench_die "unexpected reply of $path: ${reply:0:200}"
done
echo "devices: $DEVICES, reply sizes: $(curl -s -H "Authorization: $BENCH_TOKEN" "$BENCH_URL/get_device_tags" | wc -c) and" \
  "$(curl -s -H "Authorization: $BENCH_TOKEN" "$BENCH_URL/get_device_display_caption?active=1d" | wc -c) bytes"

bench_baseline
bench_report "GET /get_device_tags" -H "Authorization: $BENCH_TOKEN" "$BENCH_URL/get_device_tags"
bench_report "GET /get_device_display_caption?active=1d" -H "Authorization: $BENCH_TOKEN" \
  "$BENCH_URL/get_device_display_caption?active=1d"
bench_stop_service
