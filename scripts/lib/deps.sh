# Debian packages the service needs to build, run and test. Sourced by the scripts that install them.
BRISVANE_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-all-dev libmariadb-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libarchive-dev libssl-dev libcrypt-dev libcurl4-openssl-dev libmosquitto-dev
  zlib1g-dev libbrotli-dev libzstd-dev liblzma-dev
)
BRISVANE_RUN_PACKAGES=(mariadb-server mariadb-client adb procps whois)
# scripts/add_admin.sh: the MariaDB client and mkpasswd (yescrypt hashes).
BRISVANE_ADMIN_PACKAGES=(mariadb-client whois)
BRISVANE_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev mosquitto mosquitto-clients openssl wrk hyperfine zip unzip python3 curl nginx-light)

# Installs the packages of the given lists that are not installed yet.
install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Prints a TCP port on 127.0.0.1 that nothing listens on, below the kernel's ephemeral range, so that
# no outgoing connection of the running tests can hold it when the server binds it.
free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$(( (RANDOM % (low - 11000)) + 10000 ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}
