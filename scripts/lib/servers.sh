# MariaDB and mosquitto on free loopback ports in a scratch directory, for the tests and the
# benchmarks. Sourced after deps.sh:
#   start_local_servers DIR [BUFFER_POOL] [small-packet]
#                             # starts both, exports BRISVANE_TEST_MYSQL_* and BRISVANE_TEST_MQTT_*;
#                             # with small-packet also a second MariaDB whose max_allowed_packet is
#                             # 1 MiB (DIR/mysql-small, same user and password), on the port exported
#                             # as BRISVANE_TEST_SMALL_PACKET_MYSQL_PORT
#   stop_local_servers        # stops what start_local_servers started (safe to call twice)
#   restart_local_mysql [S]   # kills the first MariaDB (SIGKILL) and starts it again S seconds later (default 0), same port and datadir
# Another port is tried when the chosen one is taken between the check and the bind.

LOCAL_MYSQL_PID=""
LOCAL_SMALL_MYSQL_PID=""
LOCAL_MQTT_PID=""
LOCAL_MYSQL_DIR=""
LOCAL_MYSQL_PORT=""
LOCAL_MYSQL_BUFFER_POOL=""

# MYSQL_DIR PORT BUFFER_POOL [OPTION...]: mariadbd on MYSQL_DIR/data in the background, its pid in
# LAUNCHED_MYSQL_PID.
launch_local_mysql() {
  local my="$1" port="$2" buffer_pool="$3"
  shift 3
  mariadbd --no-defaults --datadir="$my/data" --socket="$my/mysql.sock" \
    --port="$port" --bind-address=127.0.0.1 --user="$(id -un)" --skip-name-resolve \
    --pid-file="$my/mysql.pid" --log-error="$my/error.log" --tmpdir="$my/tmp" \
    --innodb-buffer-pool-size="$buffer_pool" --innodb-flush-log-at-trx-commit=2 --max-connections=500 "$@" &
  LAUNCHED_MYSQL_PID=$!
}

# MYSQL_DIR: a data directory with the system tables, root by socket only. Each server has a tmpdir
# of its own: two installs sharing /tmp fail now and then (a temporary table of one found gone).
install_local_mysql() {
  mkdir -p "$1/tmp"
  mariadb-install-db --no-defaults --datadir="$1/data" --user="$(id -un)" --tmpdir="$1/tmp" \
    --auth-root-authentication-method=socket --skip-test-db >"$1/install.log" 2>&1 \
    || { cat "$1/install.log"; return 1; }
}

# PID_VAR MYSQL_DIR BUFFER_POOL PASSWORD [OPTION...]: starts mariadbd on a free port, its pid in the
# variable named PID_VAR (as soon as it runs, so that a failure after it still stops it) and its port
# in LAUNCHED_MYSQL_PORT, and creates the user brisvane with PASSWORD.
start_local_mysql() {
  local pid_var="$1" my="$2" buffer_pool="$3" password="$4" attempt port
  shift 4
  for attempt in 1 2 3; do
    port=$(free_port)
    launch_local_mysql "$my" "$port" "$buffer_pool" "$@"
    printf -v "$pid_var" '%s' "$LAUNCHED_MYSQL_PID"
    for _ in $(seq 1 300); do
      mariadb-admin --no-defaults --socket="$my/mysql.sock" -uroot ping >/dev/null 2>&1 && break 2
      kill -0 "$LAUNCHED_MYSQL_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$LAUNCHED_MYSQL_PID" 2>/dev/null || true
    wait "$LAUNCHED_MYSQL_PID" 2>/dev/null || true
    printf -v "$pid_var" '%s' ""
    [ "$attempt" = 3 ] && { cat "$my/error.log"; return 1; }
  done
  LAUNCHED_MYSQL_PORT="$port"
  mariadb --no-defaults --socket="$my/mysql.sock" -uroot <<SQL
CREATE USER 'brisvane'@'%' IDENTIFIED BY '${password}';
GRANT ALL PRIVILEGES ON *.* TO 'brisvane'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

# PID: TERM, up to 10 s to end, then KILL.
stop_local_mysql() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}

stop_local_servers() {
  [ -n "$LOCAL_MQTT_PID" ] && kill "$LOCAL_MQTT_PID" 2>/dev/null || true
  LOCAL_MQTT_PID=""
  stop_local_mysql "$LOCAL_MYSQL_PID"
  LOCAL_MYSQL_PID=""
  stop_local_mysql "$LOCAL_SMALL_MYSQL_PID"
  LOCAL_SMALL_MYSQL_PID=""
}

# DIR [innodb buffer pool size] [small-packet]
start_local_servers() {
  local dir="$1" buffer_pool="${2:-128M}" small="${3:-}" attempt mqtt_port mysql_password install_small=""
  case "$small" in
    "" | small-packet) ;;
    *) echo "start_local_servers: third argument '$small' is not small-packet" >&2; return 1 ;;
  esac
  # The two installs take the longest part of the start; they run side by side.
  if [ -n "$small" ]; then
    install_local_mysql "$dir/mysql-small" &
    install_small=$!
  fi
  install_local_mysql "$dir/mysql" || { [ -n "$install_small" ] && wait "$install_small"; return 1; }
  if [ -n "$install_small" ]; then wait "$install_small" || return 1; fi

  mysql_password="test-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  start_local_mysql LOCAL_MYSQL_PID "$dir/mysql" "$buffer_pool" "$mysql_password" || return 1
  LOCAL_MYSQL_DIR="$dir"
  LOCAL_MYSQL_PORT="$LAUNCHED_MYSQL_PORT"
  LOCAL_MYSQL_BUFFER_POOL="$buffer_pool"
  if [ -n "$small" ]; then
    # The limit a DBA may set: statements the service joins for the wire must fit within it.
    start_local_mysql LOCAL_SMALL_MYSQL_PID "$dir/mysql-small" 32M "$mysql_password" --max-allowed-packet=1M \
      || return 1
    export BRISVANE_TEST_SMALL_PACKET_MYSQL_PORT="$LAUNCHED_MYSQL_PORT"
  fi

  for attempt in 1 2 3; do
    mqtt_port=$(free_port)
    cat > "$dir/mosquitto.conf" <<CONF
listener ${mqtt_port} 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
max_queued_messages 100000
user $(id -un)
log_dest file ${dir}/mosquitto.log
CONF
    mosquitto -c "$dir/mosquitto.conf" &
    LOCAL_MQTT_PID=$!
    for _ in $(seq 1 100); do
      (exec 3<>/dev/tcp/127.0.0.1/$mqtt_port) 2>/dev/null && break 2
      kill -0 "$LOCAL_MQTT_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$LOCAL_MQTT_PID" 2>/dev/null || true
    wait "$LOCAL_MQTT_PID" 2>/dev/null || true
    LOCAL_MQTT_PID=""
    [ "$attempt" = 3 ] && { cat "$dir/mosquitto.log"; return 1; }
  done

  export BRISVANE_TEST_MYSQL_HOST=127.0.0.1
  export BRISVANE_TEST_MYSQL_PORT="$LOCAL_MYSQL_PORT"
  export BRISVANE_TEST_MYSQL_USER=brisvane
  export BRISVANE_TEST_MYSQL_PASSWORD="$mysql_password"
  export BRISVANE_TEST_MYSQL_SOCKET="$dir/mysql/mysql.sock"
  export BRISVANE_TEST_MQTT_HOST=127.0.0.1
  export BRISVANE_TEST_MQTT_PORT="$mqtt_port"
}

# Kills the (first) MariaDB that start_local_servers started, as a crash would (SIGKILL), and starts it
# again with the same arguments (same port, same data directory); returns once it answers, or
# fails after 30 s. Run it from the shell that started the servers, so stop_local_servers stops the
# new process.
restart_local_mysql() {
  [ -n "$LOCAL_MYSQL_PID" ] && [ -n "$LOCAL_MYSQL_DIR" ] || { echo "no local MariaDB to restart" >&2; return 1; }
  kill -KILL "$LOCAL_MYSQL_PID" 2>/dev/null || true
  wait "$LOCAL_MYSQL_PID" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$LOCAL_MYSQL_PID" 2>/dev/null || break; sleep 0.02; done
  sleep "${1:-0}"  # the time the server stays down before it starts again
  launch_local_mysql "$LOCAL_MYSQL_DIR/mysql" "$LOCAL_MYSQL_PORT" "$LOCAL_MYSQL_BUFFER_POOL"
  LOCAL_MYSQL_PID="$LAUNCHED_MYSQL_PID"
  for _ in $(seq 600); do
    mariadb-admin --no-defaults --socket="$LOCAL_MYSQL_DIR/mysql/mysql.sock" -uroot ping >/dev/null 2>&1 && return 0
    kill -0 "$LOCAL_MYSQL_PID" 2>/dev/null || break
    sleep 0.05
  done
  tail -n 20 "$LOCAL_MYSQL_DIR/mysql/error.log" >&2
  return 1
}
