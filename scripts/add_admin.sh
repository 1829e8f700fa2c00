#!/usr/bin/env bash
# Adds an administrator (role 9) to the database of a brisvane installation, or gives an existing
# account a new password and the administrator role and ends its sessions: the way to the first
# sign-in of a new installation.
#   scripts/add_admin.sh [--config FILE] [ACCOUNT]
# FILE defaults to the repository's config.ini; its folder is the service's working directory
# (var/install.ini, var/mysql). ACCOUNT defaults to admin. The password is asked twice on a
# terminal and read as one line from stdin otherwise.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/ini.sh"
source "$root/scripts/lib/private_mysql.sh"

usage() {
  cat <<'TEXT'
usage: scripts/add_admin.sh [--config FILE] [ACCOUNT]

Adds the administrator ACCOUNT (default: admin) to the database that FILE (default: config.ini of
this repository) names, or sets a new password for an existing account, makes it an administrator
and ends its sessions. Asks for the password twice on a terminal; reads one line from stdin
otherwise. Account names: 1 to 32 of A-Z a-z 0-9 _ . @ -
TEXT
}

fail() {
  printf 'add_admin: %s\n' "$*" >&2
  exit 1
}

config="$root/config.ini"
accounts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --config) [ $# -ge 2 ] || fail "--config needs a file"; config=$2; shift 2 ;;
    --config=*) config=${1#--config=}; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; accounts+=("$@"); break ;;
    -*) fail "unknown option $1 (see --help)" ;;
    *) accounts+=("$1"); shift ;;
  esac
done
[ ${#accounts[@]} -le 1 ] || fail "one account at a time (see --help)"
account=${accounts[0]-admin}

# The account name reaches SQL as a literal: only these characters, so it cannot end the literal.
account_pattern='^[A-Za-z0-9_.@-]{1,32}$'
[[ $account =~ $account_pattern ]] ||
  fail "invalid account name $(printf '%q' "$account"): use 1 to 32 of A-Z a-z 0-9 _ . @ - (nothing was changed)"

[ -f "$config" ] ||
  fail "no $config: run scripts/run.sh once first (it writes config.ini), or name one with --config FILE"
workdir=$(cd "$(dirname "$config")" && pwd)
config="$workdir/$(basename "$config")"
install_file=${BRISVANE_INSTALL_FILE:-var/install.ini}
case "$install_file" in /*) ;; *) install_file="$workdir/$install_file" ;; esac

host=$(ini_get mysql host "$config" localhost)
port=$(ini_get mysql port "$config" 31306)
user=$(ini_get mysql user "$config" root)
db=$(ini_get mysql db "$config" brisvane)
hostip=$(ini_get tcp hostip "$config" 127.0.0.1)
hostport=$(ini_get tcp hostport "$config" 8080)
# As the service: a port it cannot read keeps the default.
[[ $port =~ ^[0-9]{1,5}$ ]] && [ $((10#$port)) -le 65535 ] && port=$((10#$port)) || port=31306

identifier='^[A-Za-z0-9_$]{1,64}$'
[[ $db =~ $identifier ]] ||
  fail "[mysql] db in $config is $(printf '%q' "$db"), not a plain name (letters, digits, _ and \$, at most 64)"

install_missing_packages "${BRISVANE_ADMIN_PACKAGES[@]}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-admin.XXXXXX")
cleanup() {
  private_mysql_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
client_options="$tmp/client.cnf"

# Writes the client's option file (mode 0600: a password is never an argument): KEY=VALUE pairs
# for [client]. A line break would start another option, so no control character may pass.
write_client_options() {
  local pair value
  for pair in "$@"; do
    [[ ${pair#*=} != *[[:cntrl:]]* ]] ||
      fail "the MySQL ${pair%%=*} for $where holds a control character, which the MariaDB client cannot take"
  done
  (
    umask 077
    {
      echo "[client]"
      for pair in "$@"; do
        value=${pair#*=}
        value=${value//\\/\\\\}
        printf '%s="%s"\n' "${pair%%=*}" "${value//\"/\\\"}"
      done
      echo "connect-timeout=10"
      echo "default-character-set=utf8mb4"
    } >"$client_options"
  )
}

# Runs the SQL on stdin; its output on stdout, the client's complaint in $tmp/error (without the
# failed statement, which may hold the hash).
run_sql() {
  mariadb --defaults-file="$client_options" --batch --skip-column-names --skip-print-query-on-error 2>"$tmp/error"
}

ask_hidden() {  # PROMPT VAR: a line from the terminal without echo
  local line
  printf '%s' "$1" >/dev/tty
  IFS= read -rs line </dev/tty || line=""
  echo >/dev/tty
  printf -v "$2" '%s' "$line"
}

via=""
if is_local_mysql_host "$host" && private_mysql_initialised "$workdir"; then
  if private_mysql_client "$workdir" -e 'SELECT 1' >/dev/null 2>&1; then
    via=socket
  elif ! port_in_use "$port"; then
    echo "starting the private MariaDB of $workdir for this change"
    private_mysql_start "$workdir" "$port"
    via=socket
  fi
fi

if [ "$via" = socket ]; then
  where="the private MariaDB in $(private_mysql_dir "$workdir")"
  write_client_options socket="$(private_mysql_socket "$workdir")" user="$(id -un)"
else
  where="$user@$host:$port"
  from_config=1
  password=$(ini_get mysql password "$config") || {
    [ $? = 1 ] || exit 1
    from_config=0
    password=$(ini_get install mysql_password "$install_file" "")
  }
  write_client_options host="$host" port="$port" user="$user" password="$password"
fi

# The tables, the characters users.password holds (an older schema has it shorter than a hash; the
# service widens it when it starts), and the engine of users with whether it has transactions (on a
# MyISAM or Aria table a ROLLBACK undoes nothing).
probe="SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$db' AND table_name = 'users';
SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$db' AND table_name = 'login_attempts';
SELECT COALESCE(MAX(character_maximum_length), 0) FROM information_schema.columns
  WHERE table_schema = '$db' AND table_name = 'users' AND column_name = 'password';
SELECT COALESCE(MAX(t.engine), ''), COALESCE(MAX(e.transactions), 'NO') FROM information_schema.tables t
  LEFT JOIN information_schema.engines e ON e.engine = t.engine
  WHERE t.table_schema = '$db' AND t.table_name = 'users';"
if ! tables=$(run_sql <<<"$probe"); then
  # An encrypted [mysql] password (Base64 of nonce, text and tag) cannot be decrypted here.
  encrypted='^[A-Za-z0-9+/]{38,}={0,2}$'
  if [ "$via" != socket ] && [ "$from_config" = 1 ] && [[ $password =~ $encrypted ]] &&
    grep -q "ERROR 1045" "$tmp/error"; then
    { : </dev/tty; } 2>/dev/null ||
      fail "the [mysql] password in $config is stored encrypted; run this on a terminal to type the MySQL password of $where"
    ask_hidden "MySQL password of $where (config.ini holds it encrypted): " password
    write_client_options host="$host" port="$port" user="$user" password="$password"
    tables=$(run_sql <<<"$probe") || fail "cannot use $where: $(cat "$tmp/error")"
  elif grep -q "ERROR 200[23]" "$tmp/error"; then
    fail "cannot reach $where: $(cat "$tmp/error") -- run scripts/run.sh once first (it starts the private MariaDB when the configured server is local)"
  else
    fail "cannot use $where: $(cat "$tmp/error")"
  fi
fi
unset password
{
  read -r has_users; read -r has_attempts; read -r password_room
  IFS=$'\t' read -r users_engine users_transactions
} <<<"$tables"
[ "${has_users:-0}" != 0 ] ||
  fail "database $db on $where has no users table yet: run scripts/run.sh once first (the service creates its tables when it starts), then run this again"

if [ -t 0 ]; then
  IFS= read -rs -p "New password for $account: " secret || secret=""
  echo >&2
  IFS= read -rs -p "The same again: " again || again=""
  echo >&2
  [ "$secret" = "$again" ] || fail "the two passwords differ (nothing was changed)"
  unset again
else
  IFS= read -r secret || true
fi
[ -n "$secret" ] || fail "empty password refused (nothing was changed)"
[[ $secret != *[[:cntrl:]]* ]] || fail "the password holds a control character (nothing was changed)"

hash=$(printf '%s\n' "$secret" | mkpasswd --method=yescrypt --stdin) || fail "mkpasswd could not hash the password"
unset secret
hash_pattern='^\$y\$[./A-Za-z0-9$]+$'
[[ $hash =~ $hash_pattern ]] || fail "mkpasswd gave no yescrypt hash"
hash_length=${#hash}
[[ ${password_room:-0} =~ ^[0-9]+$ ]] && [ "$password_room" -ge "$hash_length" ] ||
  fail "the users.password column of database $db holds ${password_room:-0} characters, the hash needs $hash_length: start the service once (scripts/run.sh), it widens the column; nothing was changed"

# The account's failed attempts go too, so a locked-out operator gets in at once; only once the row
# holds the whole hash, as a ROLLBACK cannot undo this on a table without transactions.
clear_attempts=""
[ "${has_attempts:-0}" = 0 ] ||
  clear_attempts="UPDATE login_attempts SET deleted = 1
  WHERE @stored_whole AND userNo = '$account' AND success = 0 AND deleted = 0;"
# Strict in this session whatever the server's sql_mode: a value too long for its column is an error
# that ends the run before COMMIT, never a warning and a cut hash. The transaction commits only when
# the row holds the whole hash, byte for byte (a prepared COMMIT or ROLLBACK: plain SQL has no IF).
written=$(run_sql <<SQL
SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION';
USE \`$db\`;
START TRANSACTION;
INSERT INTO users (userNo, userName, password, token, role) VALUES ('$account', '$account', '$hash', NULL, '9')
  ON DUPLICATE KEY UPDATE password = VALUES(password), token = NULL, role = '9';
SELECT ROW_COUNT();
SET @stored_length = (SELECT CHAR_LENGTH(password) FROM users WHERE userNo = '$account'),
  @stored_whole = (SELECT CAST(password AS BINARY) = CAST('$hash' AS BINARY) FROM users WHERE userNo = '$account');
$clear_attempts
SET @finish = IF(@stored_whole, 'COMMIT', 'ROLLBACK');
PREPARE finish FROM @finish;
EXECUTE finish;
DEALLOCATE PREPARE finish;
SELECT COALESCE(@stored_whole, 0), COALESCE(@stored_length, 0);
SQL
) || fail "cannot write the account to $where: $(cat "$tmp/error")"
unset hash
{ read -r row_count; read -r stored_whole stored_length; } <<<"$written"
if [ "$stored_whole" != 1 ] && [ -n "$users_engine" ] && [ "$users_transactions" != YES ]; then
  # The ROLLBACK undid nothing: the row the INSERT added (ROW_COUNT 1) or changed (2) stays so; at 0
  # it already held these values.
  case "$row_count" in
    1) change="added as an administrator" ;;
    2) change="made an administrator, its sessions ended" ;;
    *) change="" ;;
  esac
  [ -z "$change" ] ||
    fail "the users table of database $db is $users_engine, which has no transactions: the row of $account was changed and could not be undone ($change), but its password column kept ${stored_length:-0} of the hash's $hash_length characters, so this password will not sign in (its failed sign-ins were left as they were); fix the users.password column's type or the table's triggers, then run this again"
fi
[ "$stored_whole" = 1 ] ||
  fail "the users.password column of database $db did not keep the whole hash for $account (${stored_length:-0} characters stored, $hash_length written; see the column's type and the table's triggers); nothing was changed"

if [ "$row_count" = 1 ]; then
  echo "administrator $account added to database $db ($where)"
else
  echo "password of $account reset, now an administrator; its earlier sign-ins have ended ($db, $where)"
fi
case "$hostip" in
  0.0.0.0|::|"") address="<this host's address>" ;;
  *:*) address="[$hostip]" ;;
  *) address=$hostip ;;
esac
echo "next: open http://$address:$hostport/web and sign in as $account (start the service with scripts/run.sh if it is not running)"
