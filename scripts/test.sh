#!/usr/bin/env bash
# Installs what is missing, builds (Debug, -Werror), starts MariaDB (a second one too, whose
# max_allowed_packet is 1 MiB) and mosquitto on loopback in a temporary directory, runs the tests and
# stops the servers on every exit path.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/servers.sh"

install_missing_packages "${BRISVANE_BUILD_PACKAGES[@]}" "${BRISVANE_RUN_PACKAGES[@]}" "${BRISVANE_TEST_PACKAGES[@]}"

build="${BRISVANE_TEST_BUILD_DIR:-$root/build-test}"
# Let ccache share results between clones of the tree and with precompiled headers.
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
jobs="${BRISVANE_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISVANE_WERROR=ON \
  -DBRISVANE_TESTS=ON -DBRISVANE_BENCH=ON
cmake --build "$build" -j "$jobs"

tmp=$(mktemp -d /tmp/brisvane-test.XXXXXX)
cleanup() {
  local rc=$?
  stop_local_servers
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT INT TERM
start_local_servers "$tmp" 128M small-packet

cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
