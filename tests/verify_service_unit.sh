#!/bin/sh
# The systemd unit passes `systemd-analyze verify` with nothing to say, checked against the built
# program in place of /usr/bin/relayvane and the manual page in the sources (both exist in their
# places only once the package is installed).
# Usage: verify_service_unit.sh <unit file> <built relayvane> <manual page>
set -eu
unit=$1
binary=$2
manual=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#/usr/bin/relayvane#$binary#" "$unit" > "$dir/relayvane.service"
grep -q "^ExecStart=$binary --headless\$" "$dir/relayvane.service"
grep -q '^WorkingDirectory=/var/lib/relayvane$' "$dir/relayvane.service"
grep -q '^Restart=on-failure$' "$dir/relayvane.service"
mkdir -p "$dir/man/man1"
cp "$manual" "$dir/man/man1/relayvane.1"
output=$(MANPATH="$dir/man" systemd-analyze verify "$dir/relayvane.service" 2>&1) || { echo "$output"; exit 1; }
if echo "$output" | grep -q 'relayvane.service'; then
  echo "$output"
  exit 1
fi
echo "relayvane.service verifies"
