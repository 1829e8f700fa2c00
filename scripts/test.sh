#!/usr/bin/env bash
# Installs what is missing, builds (Debug, -Werror), starts MariaDB and mosquitto on loopback
# in a temporary directory, runs the tests and stops both servers on every exit path.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/deps.sh"

install_missing_packages "${BRISVANE_BUILD_PACKAGES[@]}" "${BRISVANE_RUN_PACKAGES[@]}" "${BRISVANE_TEST_PACKAGES[@]}"

build="${BRISVANE_TEST_BUILD_DIR:-$root/build-test}"
# Let ccache share results between clones of the tree and with precompiled headers.
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISVANE_WERROR=ON \
  -DBRISVANE_TESTS=ON -DBRISVANE_BENCH=ON
cmake --build "$build" -j "$jobs"

tmp=$(mktemp -d /tmp/brisvane-test.XXXXXX)
mysql_pid=""
mqtt_pid=""
cleanup() {
  local rc=$?
  [ -n "$mqtt_pid" ] && kill "$mqtt_pid" 2>/dev/null || true
  if [ -n "$mysql_pid" ]; then
    kill "$mysql_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$mysql_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$mysql_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT INT TERM

# MariaDB on a free loopback port, data in the temporary directory; another port is tried when the
# chosen one is taken between the check and the bind.
mkdir -p "$tmp/mysql"
mariadb-install-db --no-defaults --datadir="$tmp/mysql/data" --user="$(id -un)" \
  --auth-root-authentication-method=socket --skip-test-db >"$tmp/mysql/install.log" 2>&1 \
  || { cat "$tmp/mysql/install.log"; exit 1; }
for attempt in 1 2 3; do
  mysql_port=$(free_port)
  mariadbd --no-defaults --datadir="$tmp/mysql/data" --socket="$tmp/mysql/mysql.sock" \
    --port="$mysql_port" --bind-address=127.0.0.1 --user="$(id -un)" --skip-name-resolve \
    --pid-file="$tmp/mysql/mysql.pid" --log-error="$tmp/mysql/error.log" \
    --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=2 --max-connections=500 &
  mysql_pid=$!
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$tmp/mysql/mysql.sock" -uroot ping >/dev/null 2>&1 && break 2
    kill -0 "$mysql_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$mysql_pid" 2>/dev/null || true
  wait "$mysql_pid" 2>/dev/null || true
  mysql_pid=""
  [ "$attempt" = 3 ] && { cat "$tmp/mysql/error.log"; exit 1; }
done
mysql_password="test-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mariadb --no-defaults --socket="$tmp/mysql/mysql.sock" -uroot <<SQL
CREATE USER 'brisvane'@'%' IDENTIFIED BY '${mysql_password}';
GRANT ALL PRIVILEGES ON *.* TO 'brisvane'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL

# mosquitto on a free loopback port (another port when the chosen one is taken meanwhile).
for attempt in 1 2 3; do
  mqtt_port=$(free_port)
  cat > "$tmp/mosquitto.conf" <<CONF
listener ${mqtt_port} 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
max_queued_messages 100000
user $(id -un)
log_dest file ${tmp}/mosquitto.log
CONF
  mosquitto -c "$tmp/mosquitto.conf" &
  mqtt_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$mqtt_port) 2>/dev/null && break 2
    kill -0 "$mqtt_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$mqtt_pid" 2>/dev/null || true
  wait "$mqtt_pid" 2>/dev/null || true
  mqtt_pid=""
  [ "$attempt" = 3 ] && { cat "$tmp/mosquitto.log"; exit 1; }
done

export BRISVANE_TEST_MYSQL_HOST=127.0.0.1
export BRISVANE_TEST_MYSQL_PORT="$mysql_port"
export BRISVANE_TEST_MYSQL_USER=brisvane
export BRISVANE_TEST_MYSQL_PASSWORD="$mysql_password"
export BRISVANE_TEST_MYSQL_SOCKET="$tmp/mysql/mysql.sock"
export BRISVANE_TEST_MQTT_HOST=127.0.0.1
export BRISVANE_TEST_MQTT_PORT="$mqtt_port"

cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
