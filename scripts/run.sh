#!/usr/bin/env bash
# Starts brisvane from a clean clone: installs missing Debian packages, builds (Release), writes a
# starter config.ini and the installation settings (var/install.ini) on first use, starts a
# private MariaDB under var/mysql when the configured MySQL server is local and not running, and
# runs the service in the foreground. The private MariaDB is stopped when the service exits.
# Arguments are passed on to the service (e.g. scripts/run.sh --encrypt TEXT).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source "$root/scripts/lib/deps.sh"

install_missing_packages "${BRISVANE_BUILD_PACKAGES[@]}" "${BRISVANE_RUN_PACKAGES[@]}"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISVANE_TESTS=OFF -DBRISVANE_BENCH=OFF
cmake --build "$root/build" -j "$(nproc)" --target brisvane

random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }

# Installation settings: fresh random values, readable by this user only.
mkdir -p "$root/var"
chmod 700 "$root/var"
install_file="$root/var/install.ini"
if [ ! -f "$install_file" ]; then
  (
    umask 077
    cat > "$install_file" <<INI
; Installation settings of this brisvane working copy, made by scripts/run.sh. Keep private.
[install]
mysql_password=$(random_hex 12)
mqtt_password=$(random_hex 12)
encryption_key=$(head -c 32 /dev/urandom | base64 -w0)
INI
  )
  echo "created $install_file"
fi
chmod 600 "$install_file"

# Reads key $2 of section $1 from an INI file (first occurrence, quotes removed).
ini_get() {
  awk -v sec="$1" -v key="$2" '
    /^[ \t]*\[/ { s=$0; gsub(/^[ \t]*\[[ \t]*|[ \t]*\][ \t]*$/, "", s); cur=s; next }
    cur==sec {
      line=$0; sub(/\r$/, "", line)
      i=index(line, "="); if (i==0) next
      k=substr(line, 1, i-1); gsub(/^[ \t]+|[ \t]+$/, "", k)
      if (k!=key) next
      v=substr(line, i+1); gsub(/^[ \t]+|[ \t]+$/, "", v)
      if (v ~ /^".*"$/ || v ~ /^'\''.*'\''$/) v=substr(v, 2, length(v)-2)
      print v; exit
    }' "$3"
}

if [ ! -f "$root/config.ini" ]; then
  cat > "$root/config.ini" <<INI
; brisvane settings (see README.md). The MySQL and MQTT passwords default to var/install.ini.
[misc]
myname=$(hostname 2>/dev/null || echo brisvane)
stop_method=inform

[mysql]
host=127.0.0.1
port=31306
user=brisvane
db=brisvane

[tcp]
hostip=127.0.0.1
hostport=8080

[airtest]
; the Airtest runner is not a Debian package: install one and name it here
airtest_path=airtest
air_script_path=
air_log_path=airtest
air_device_template=Android:///{device_id}
no_image=true

[task]
autostart=true
INI
  echo "created $root/config.ini"
fi
mkdir -p "$root/scripts" "$root/web"

mysql_host=$(ini_get mysql host "$root/config.ini"); mysql_host=${mysql_host:-localhost}
mysql_port=$(ini_get mysql port "$root/config.ini"); mysql_port=${mysql_port:-31306}
mysql_user=$(ini_get mysql user "$root/config.ini"); mysql_user=${mysql_user:-root}
mysql_password=$(ini_get install mysql_password "$install_file")

mysql_pid=""
stop_mysql() {
  if [ -n "$mysql_pid" ] && kill -0 "$mysql_pid" 2>/dev/null; then
    echo "stopping the private MariaDB (pid $mysql_pid)"
    kill "$mysql_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$mysql_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$mysql_pid" 2>/dev/null || true
  fi
}
trap stop_mysql EXIT

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

case "$mysql_host" in
  localhost|127.0.0.1|::1|"") local_mysql=1 ;;
  *) local_mysql=0 ;;
esac

if [ "$local_mysql" = 1 ] && ! port_in_use "$mysql_port"; then
  data="$root/var/mysql"
  mkdir -p "$data"
  os_user=$(id -un)
  if [ ! -d "$data/data/mysql" ]; then
    echo "initialising the private MariaDB in $data"
    mariadb-install-db --no-defaults --datadir="$data/data" --user="$os_user" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$os_user" --skip-test-db \
      >"$data/install.log" 2>&1 || { cat "$data/install.log"; exit 1; }
  fi
  mariadbd --no-defaults --datadir="$data/data" --socket="$data/mysql.sock" --port="$mysql_port" \
    --bind-address=127.0.0.1 --user="$os_user" --skip-name-resolve --pid-file="$data/mysql.pid" \
    --log-error="$data/error.log" >/dev/null 2>&1 &
  mysql_pid=$!
  for _ in $(seq 1 600); do
    mariadb-admin --no-defaults --socket="$data/mysql.sock" -u"$os_user" ping >/dev/null 2>&1 && break
    kill -0 "$mysql_pid" 2>/dev/null || { echo "MariaDB did not start:"; tail -n 30 "$data/error.log"; exit 1; }
    sleep 0.1
  done
  # The service's account gets the installation's password (also on later runs, so the two stay equal).
  mariadb --no-defaults --socket="$data/mysql.sock" -u"$os_user" <<SQL
CREATE USER IF NOT EXISTS '${mysql_user}'@'127.0.0.1' IDENTIFIED BY '${mysql_password}';
CREATE USER IF NOT EXISTS '${mysql_user}'@'localhost' IDENTIFIED BY '${mysql_password}';
ALTER USER '${mysql_user}'@'127.0.0.1' IDENTIFIED BY '${mysql_password}';
GRANT ALL PRIVILEGES ON *.* TO '${mysql_user}'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '${mysql_user}'@'localhost';
FLUSH PRIVILEGES;
SQL
  echo "private MariaDB listening on 127.0.0.1:$mysql_port (data in $data)"
fi

set +e
"$root/build/brisvane" "$@"
rc=$?
set -e
exit $rc
