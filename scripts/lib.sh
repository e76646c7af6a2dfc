# Shared by the scripts: the Debian packages each purpose needs, and building a configuration.
# shellcheck shell=bash

# Debian packages, one list per purpose; each script installs the lists it uses.
# Compiler and build tools (everything that builds anything).
RELAYVANE_TOOL_PACKAGES=(build-essential cmake ninja-build pkg-config)
# The program alone (scripts/demo).
RELAYVANE_PROGRAM_PACKAGES=(
  "${RELAYVANE_TOOL_PACKAGES[@]}"
  libboost-dev libboost-system-dev libsqlite3-dev libssl-dev unixodbc-dev libmosquitto-dev libsystemd-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
)
# A whole build folder: the program, its test programs and benchmarks (scripts/build, scripts/package).
RELAYVANE_BUILD_PACKAGES=("${RELAYVANE_PROGRAM_PACKAGES[@]}" libgtest-dev libgmock-dev libseccomp-dev)
# The windows' text, Latin and Chinese (window tests, scripts/screenshots).
RELAYVANE_FONT_PACKAGES=(fonts-dejavu-core fonts-wqy-microhei)
# The status page in a real browser (tests and scripts/status-screenshots).
RELAYVANE_BROWSER_PACKAGES=(python3 python3-jsonschema python3-selenium chromium chromium-driver)
# What the tests run against: ODBC drivers, a PostgreSQL server, an MQTT broker with the openssl
# tool for its broker's certificate, systemd-analyze, bubblewrap for the service's sandbox, the
# Prometheus text parser that reads the metrics endpoint, the JSON schema validator, headless
# Chromium and Selenium that read the status page (scripts/test). The relay's test certificates
# are made with the OpenSSL library.
RELAYVANE_TEST_PACKAGES=(
  "${RELAYVANE_FONT_PACKAGES[@]}"
  unixodbc tdsodbc libsqliteodbc odbc-postgresql postgresql mosquitto openssl systemd bubblewrap
  python3 python3-prometheus-client "${RELAYVANE_BROWSER_PACKAGES[@]}"
)
# The peers the peer benchmark measures the relay against, on loopback (bench/peers): Redis (its
# pub/sub, in clear and over TLS) with its command-line client, NATS, the sqlite3 shell, mosquitto,
# stunnel in front of the relay's clear port, and the openssl tool for the certificate they share.
RELAYVANE_BENCH_PACKAGES=(redis-server redis-tools nats-server sqlite3 mosquitto mosquitto-clients openssl stunnel4)
# libFuzzer targets with clang (scripts/fuzz).
RELAYVANE_FUZZ_PACKAGES=("${RELAYVANE_TOOL_PACKAGES[@]}" clang-14 libfuzzer-14-dev libclang-rt-14-dev)
# The Debian package: CPack's library dependencies (scripts/package); lintian and man for its
# check (scripts/test).
RELAYVANE_PACKAGE_PACKAGES=(file dpkg-dev lintian man-db)
# The Windows program cross-built here and its tests under Wine (scripts/build-windows,
# scripts/test-windows): the compiler, Wine, NSIS, the Debian source packages' tools, the Linux
# development packages whose versions pick the sources built for Windows, tclsh for the SQLite
# amalgamation, Boost's headers and GoogleTest's sources; for the tests Python, the locale sources
# that Wine's code pages come from, the ODBC driver manager and the SQLite and PostgreSQL drivers that
# Wine bridges to, with a PostgreSQL server (pg_virtualenv) for the latter, and an MQTT broker, its
# subscriber and the openssl tool for the broker's test certificate;
# for the desktop program's windows a virtual display, a window manager, X input and X tools, the
# windows' fonts, and ImageMagick's import for their pictures (scripts/screenshots-windows).
RELAYVANE_WINDOWS_PACKAGES=(
  "${RELAYVANE_TOOL_PACKAGES[@]}"
  g++-mingw-w64-x86-64-posix wine wine64 nsis dpkg-dev tcl perl
  libsqlite3-dev libssl-dev libmosquitto-dev libboost-dev googletest
  python3 locales unixodbc libsqliteodbc odbc-postgresql postgresql mosquitto mosquitto-clients openssl
  xvfb openbox xdotool x11-utils imagemagick "${RELAYVANE_FONT_PACKAGES[@]}"
)
# The demo's database, the clients that watch it and the MQTT broker it publishes into (scripts/demo).
RELAYVANE_DEMO_PACKAGES=(sqlite3 netcat-openbsd mosquitto mosquitto-clients)

# relayvane_install_packages <package...>: installs those that are missing (apt-get update
# first), as root or through sudo.
relayvane_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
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
