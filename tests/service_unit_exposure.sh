#!/bin/sh
# The systemd unit's sandbox keeps the service's exposure, as `systemd-analyze security` scores
# it, at 1.5 or less (0 is fully locked down, 10 is none at all).
# Usage: service_unit_exposure.sh <unit file>
set -eu
unit=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$unit" "$dir/relayvane.service"
cd "$dir"
# --threshold counts tenths: fails when the overall exposure is above 1.5.
status=0
output=$(systemd-analyze security --offline=yes --threshold=15 relayvane.service 2>&1) || status=$?
echo "$output" | grep -v '^✓'
echo "$output" | grep -q 'Overall exposure level for relayvane.service' || exit 1
exit $status
