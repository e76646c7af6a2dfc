#!/bin/sh
# The Debian packages of a Release build, relayvane and (with the desktop program) relayvane-desktop:
# lintian finds no error and no warning in either, the programs are stripped, the manual pages
# are where `man` looks and render without complaint, the ODBC drivers are recommended, and the
# installed unit keeps its exposure at 1.5 or less.
# Usage: package_check.sh <build dir> <service_unit_exposure.sh>
set -eu
build=$1
exposure=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir" > "$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/relayvane_*.deb)
desktop=$(ls "$dir"/relayvane-desktop_*.deb 2>/dev/null || true)
for package in $deb $desktop; do
  echo "== lintian $(basename "$package")"
  lintian --fail-on error,warning --display-info "$package" 2>&1 | grep -v 'root privileges' || true
  lintian --fail-on error,warning "$package" > /dev/null 2>&1 || { echo "lintian reports an error or a warning"; exit 1; }
  dpkg-deb -x "$package" "$dir/root"
done

dpkg-deb -f "$deb" Recommends | grep -q 'tdsodbc' || { echo "tdsodbc not recommended"; exit 1; }
dpkg-deb -f "$deb" Recommends | grep -q 'libsqliteodbc' || { echo "libsqliteodbc not recommended"; exit 1; }
programs=relayvane
[ -z "$desktop" ] || programs="relayvane relayvane-desktop"
for program in $programs; do
  file "$dir/root/usr/bin/$program" | grep -q ', stripped' || { file "$dir/root/usr/bin/$program"; exit 1; }

  echo "== man $program"
  page=$(LC_ALL=C.UTF-8 MANROFFSEQ= MANPATH="$dir/root/usr/share/man" MANWIDTH=80 man --warnings "$program" \
    2> "$dir/man.err")
  if [ -s "$dir/man.err" ]; then
    cat "$dir/man.err"
    exit 1
  fi
  echo "$page" | head -n 12
  sections="NAME SYNOPSIS OPTIONS SIGNALS FILES"
  [ "$program" = relayvane-desktop ] || sections="$sections SETTINGS_FILE LINE_FORMATS"
  for section in $sections; do
    title=$(echo "$section" | tr _ ' ')
    echo "$page" | grep -q "^$title\$" || { echo "the manual page of $program has no $title"; exit 1; }
  done
done

echo "== installed unit"
sh "$exposure" "$dir/root/usr/lib/systemd/system/relayvane.service" | tail -n 1
