#!/bin/sh
# The Debian package of a Release build: lintian finds no error and no warning, the program is
# stripped, the manual page is where `man relayvane` looks and renders without complaint, the
# ODBC drivers are recommended, and the installed unit keeps its exposure at 1.5 or less.
# Usage: package_check.sh <build dir> <service_unit_exposure.sh>
set -eu
build=$1
exposure=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir" > "$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/relayvane_*.deb)
echo "== lintian $(basename "$deb")"
lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error,warning "$deb" > /dev/null 2>&1 || { echo "lintian reports an error or a warning"; exit 1; }

dpkg-deb -f "$deb" Recommends | grep -q 'tdsodbc' || { echo "tdsodbc not recommended"; exit 1; }
dpkg-deb -f "$deb" Recommends | grep -q 'libsqliteodbc' || { echo "libsqliteodbc not recommended"; exit 1; }
dpkg-deb -x "$deb" "$dir/root"
file "$dir/root/usr/bin/relayvane" | grep -q ', stripped' || { file "$dir/root/usr/bin/relayvane"; exit 1; }

echo "== man relayvane"
page=$(LC_ALL=C.UTF-8 MANROFFSEQ= MANPATH="$dir/root/usr/share/man" MANWIDTH=80 man --warnings relayvane \
  2> "$dir/man.err")
if [ -s "$dir/man.err" ]; then
  cat "$dir/man.err"
  exit 1
fi
echo "$page" | head -n 12
for section in NAME SYNOPSIS OPTIONS SIGNALS 'SETTINGS FILE' 'LINE FORMATS' FILES; do
  echo "$page" | grep -q "^$section\$" || { echo "the manual page has no $section"; exit 1; }
done

echo "== installed unit"
sh "$exposure" "$dir/root/usr/lib/systemd/system/relayvane.service" | tail -n 1
