# MariaDB and mosquitto on free loopback ports in a scratch directory, for the tests and the
# benchmarks. Sourced after deps.sh:
#   start_local_servers DIR   # starts both, exports BRISVANE_TEST_MYSQL_* and BRISVANE_TEST_MQTT_*
#   stop_local_servers        # stops what start_local_servers started (safe to call twice)
#   restart_local_mysql [S]   # kills that MariaDB (SIGKILL) and starts it again S seconds later (default 0), same port and datadir
# Another port is tried when the chosen one is taken between the check and the bind.

LOCAL_MYSQL_PID=""
LOCAL_MQTT_PID=""
LOCAL_MYSQL_DIR=""
LOCAL_MYSQL_PORT=""
LOCAL_MYSQL_BUFFER_POOL=""

# DIR PORT BUFFER_POOL: mariadbd in the background, its pid in LOCAL_MYSQL_PID.
launch_local_mysql() {
  mariadbd --no-defaults --datadir="$1/mysql/data" --socket="$1/mysql/mysql.sock" \
    --port="$2" --bind-address=127.0.0.1 --user="$(id -un)" --skip-name-resolve \
    --pid-file="$1/mysql/mysql.pid" --log-error="$1/mysql/error.log" \
    --innodb-buffer-pool-size="$3" --innodb-flush-log-at-trx-commit=2 --max-connections=500 &
  LOCAL_MYSQL_PID=$!
}

stop_local_servers() {
  [ -n "$LOCAL_MQTT_PID" ] && kill "$LOCAL_MQTT_PID" 2>/dev/null || true
  LOCAL_MQTT_PID=""
  if [ -n "$LOCAL_MYSQL_PID" ]; then
    kill "$LOCAL_MYSQL_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$LOCAL_MYSQL_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$LOCAL_MYSQL_PID" 2>/dev/null || true
  fi
  LOCAL_MYSQL_PID=""
}

# DIR [innodb buffer pool size]
start_local_servers() {
  local dir="$1" buffer_pool="${2:-128M}" attempt mysql_port mqtt_port mysql_password
  mkdir -p "$dir/mysql"
  mariadb-install-db --no-defaults --datadir="$dir/mysql/data" --user="$(id -un)" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/mysql/install.log" 2>&1 \
    || { cat "$dir/mysql/install.log"; return 1; }
  for attempt in 1 2 3; do
    mysql_port=$(free_port)
    launch_local_mysql "$dir" "$mysql_port" "$buffer_pool"
    for _ in $(seq 1 300); do
      mariadb-admin --no-defaults --socket="$dir/mysql/mysql.sock" -uroot ping >/dev/null 2>&1 && break 2
      kill -0 "$LOCAL_MYSQL_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$LOCAL_MYSQL_PID" 2>/dev/null || true
    wait "$LOCAL_MYSQL_PID" 2>/dev/null || true
    LOCAL_MYSQL_PID=""
    [ "$attempt" = 3 ] && { cat "$dir/mysql/error.log"; return 1; }
  done
  LOCAL_MYSQL_DIR="$dir"
  LOCAL_MYSQL_PORT="$mysql_port"
  LOCAL_MYSQL_BUFFER_POOL="$buffer_pool"
  mysql_password="test-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  mariadb --no-defaults --socket="$dir/mysql/mysql.sock" -uroot <<SQL
CREATE USER 'brisvane'@'%' IDENTIFIED BY '${mysql_password}';
GRANT ALL PRIVILEGES ON *.* TO 'brisvane'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL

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
  export BRISVANE_TEST_MYSQL_PORT="$mysql_port"
  export BRISVANE_TEST_MYSQL_USER=brisvane
  export BRISVANE_TEST_MYSQL_PASSWORD="$mysql_password"
  export BRISVANE_TEST_MYSQL_SOCKET="$dir/mysql/mysql.sock"
  export BRISVANE_TEST_MQTT_HOST=127.0.0.1
  export BRISVANE_TEST_MQTT_PORT="$mqtt_port"
}

# Kills the MariaDB that start_local_servers started, as a crash would (SIGKILL), and starts it
# again with the same arguments (same port, same data directory); returns once it answers, or
# fails after 30 s. Run it from the shell that started the servers, so stop_local_servers stops the
# new process.
restart_local_mysql() {
  [ -n "$LOCAL_MYSQL_PID" ] && [ -n "$LOCAL_MYSQL_DIR" ] || { echo "no local MariaDB to restart" >&2; return 1; }
  kill -KILL "$LOCAL_MYSQL_PID" 2>/dev/null || true
  wait "$LOCAL_MYSQL_PID" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$LOCAL_MYSQL_PID" 2>/dev/null || break; sleep 0.02; done
  sleep "${1:-0}"  # the time the server stays down before it starts again
  launch_local_mysql "$LOCAL_MYSQL_DIR" "$LOCAL_MYSQL_PORT" "$LOCAL_MYSQL_BUFFER_POOL"
  for _ in $(seq 600); do
    mariadb-admin --no-defaults --socket="$LOCAL_MYSQL_DIR/mysql/mysql.sock" -uroot ping >/dev/null 2>&1 && return 0
    kill -0 "$LOCAL_MYSQL_PID" 2>/dev/null || break
    sleep 0.05
  done
  tail -n 20 "$LOCAL_MYSQL_DIR/mysql/error.log" >&2
  return 1
}
