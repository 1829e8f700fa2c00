# The private MariaDB of a brisvane working directory: data, socket, pid and log in DIR/var/mysql,
# bound to 127.0.0.1, administered through its socket by the OS user that initialised it. Sourced
# by run.sh and add_admin.sh:
#   private_mysql_start DIR PORT     # initialises on first use, starts it, returns once it answers
#   private_mysql_stop               # stops what private_mysql_start started (safe to call twice)
#   private_mysql_sync_account DIR USER PASSWORD   # the service's account, with that password
#   private_mysql_client DIR [ARGS]  # mariadb on its socket as the OS user
#   private_mysql_initialised DIR / private_mysql_socket DIR
#   is_local_mysql_host HOST / port_in_use PORT

PRIVATE_MYSQL_PID=""

private_mysql_dir() { printf '%s\n' "$1/var/mysql"; }
private_mysql_socket() { printf '%s\n' "$1/var/mysql/mysql.sock"; }
private_mysql_initialised() { [ -d "$1/var/mysql/data/mysql" ]; }

is_local_mysql_host() {
  case "$1" in
    localhost|127.0.0.1|::1|"") return 0 ;;
    *) return 1 ;;
  esac
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

private_mysql_client() {
  local dir="$1"
  shift
  mariadb --no-defaults --socket="$(private_mysql_socket "$dir")" -u"$(id -un)" "$@"
}

private_mysql_start() {
  local data os_user
  data=$(private_mysql_dir "$1")
  os_user=$(id -un)
  mkdir -p "$data"
  if ! private_mysql_initialised "$1"; then
    echo "initialising the private MariaDB in $data"
    mariadb-install-db --no-defaults --datadir="$data/data" --user="$os_user" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$os_user" --skip-test-db \
      >"$data/install.log" 2>&1 || { cat "$data/install.log"; return 1; }
  fi
  mariadbd --no-defaults --datadir="$data/data" --socket="$data/mysql.sock" --port="$2" \
    --bind-address=127.0.0.1 --user="$os_user" --skip-name-resolve --pid-file="$data/mysql.pid" \
    --log-error="$data/error.log" >/dev/null 2>&1 &
  PRIVATE_MYSQL_PID=$!
  for _ in $(seq 1 600); do
    mariadb-admin --no-defaults --socket="$data/mysql.sock" -u"$os_user" ping >/dev/null 2>&1 && return 0
    kill -0 "$PRIVATE_MYSQL_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "MariaDB did not start:"
  tail -n 30 "$data/error.log"
  private_mysql_stop
  return 1
}

private_mysql_stop() {
  local pid="$PRIVATE_MYSQL_PID"
  PRIVATE_MYSQL_PID=""
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    echo "stopping the private MariaDB (pid $pid)"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

# A text as an SQL string literal.
sql_literal() {
  local s=${1//\\/\\\\}
  printf "'%s'" "${s//\'/\'\'}"
}

# The service's account gets the installation's password (also on later runs, so the two stay equal).
private_mysql_sync_account() {
  local user password
  user=$(sql_literal "$2")
  password=$(sql_literal "$3")
  private_mysql_client "$1" <<SQL
CREATE USER IF NOT EXISTS ${user}@'127.0.0.1' IDENTIFIED BY ${password};
CREATE USER IF NOT EXISTS ${user}@'localhost' IDENTIFIED BY ${password};
ALTER USER ${user}@'127.0.0.1' IDENTIFIED BY ${password};
GRANT ALL PRIVILEGES ON *.* TO ${user}@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO ${user}@'localhost';
FLUSH PRIVILEGES;
SQL
}
