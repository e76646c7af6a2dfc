# Shared by the scripts: Debian packages the project needs, and building a configuration.
# shellcheck shell=bash

RELAYVANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-system-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev
  unixodbc unixodbc-dev tdsodbc libsqliteodbc odbc-postgresql postgresql
  qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth
  fonts-dejavu-core fonts-wqy-microhei
  netcat-openbsd
  clang-14 libfuzzer-14-dev libclang-rt-14-dev systemd
)
# MQTT publishing: the client library to build, the broker and its tools for the tests.
RELAYVANE_PACKAGES+=(libmosquitto-dev mosquitto mosquitto-clients openssl)

# Installs the packages that are missing (apt-get update first), as root or through sudo.
relayvane_install_packages() {
  local missing=()
  local p
  for p in "${RELAYVANE_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# relayvane_build <dir> [cmake options...]: configure and build one configuration.
relayvane_build() {
  local dir=$1
  shift
  cmake -S "$RELAYVANE_ROOT" -B "$RELAYVANE_ROOT/$dir" -G Ninja "$@"
  cmake --build "$RELAYVANE_ROOT/$dir" -j "$(nproc)"
}

RELAYVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
