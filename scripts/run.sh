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
source "$root/scripts/lib/ini.sh"
source "$root/scripts/lib/private_mysql.sh"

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

mysql_host=$(ini_get mysql host "$root/config.ini" localhost)
mysql_port=$(ini_get mysql port "$root/config.ini" 31306); mysql_port=${mysql_port:-31306}
mysql_user=$(ini_get mysql user "$root/config.ini" root); mysql_user=${mysql_user:-root}
mysql_db=$(ini_get mysql db "$root/config.ini" brisvane)
mysql_password=$(ini_get install mysql_password "$install_file" "")

trap private_mysql_stop EXIT

if is_local_mysql_host "$mysql_host" && ! port_in_use "$mysql_port"; then
  private_mysql_start "$root" "$mysql_port"
  private_mysql_sync_account "$root" "$mysql_user" "$mysql_password"
  echo "private MariaDB listening on 127.0.0.1:$mysql_port (data in $(private_mysql_dir "$root"))"
  identifier='^[A-Za-z0-9_$]{1,64}$' admins=""
  if [[ $mysql_db =~ $identifier ]]; then
    admins=$(private_mysql_client "$root" -N -e \
      "SELECT COUNT(*) FROM \`$mysql_db\`.users WHERE FIND_IN_SET('9', role)" 2>/dev/null) || true
  fi
  if [ "${admins:-0}" = 0 ]; then
    echo "no administrator yet: once the service has started, add one from another terminal with scripts/add_admin.sh"
  fi
fi

set +e
"$root/build/brisvane" "$@"
rc=$?
set -e
exit $rc
