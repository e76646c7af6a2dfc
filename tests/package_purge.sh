#!/bin/sh
# The package's purge removes only what the package made: the working directory when it is as the
# package left it (empty); a settings file or a database that the site put there stays, and so
# does their folder. Runs the real maintainer script on the real paths, inside bubblewrap with a
# /var/lib and /tmp of its own and the rest of the system read-only, so that nothing of this machine changes.
# Usage: package_purge.sh <postrm>
set -eu
# The script is bound into the sandbox's own /tmp: the checkout itself may lie under /tmp.
postrm=$(readlink -f "$1")
bwrap --ro-bind / / --tmpfs /var/lib --tmpfs /tmp --ro-bind "$postrm" /tmp/postrm --proc /proc --dev /dev \
  --unshare-pid --die-with-parent \
  sh -eu -c '
postrm=$1
state=/var/lib/relayvane
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$state"
printf "[database]\ndbtype=1\ndbname=attendance.db\n" > "$state/Relayvane.ini"
printf "site data" > "$state/attendance.db"
sh "$postrm" remove
sh "$postrm" purge 2> /tmp/purge.err || fail "purge failed: $(cat /tmp/purge.err)"
[ -f "$state/Relayvane.ini" ] || fail "purge deleted the settings file"
[ "$(cat "$state/attendance.db")" = "site data" ] || fail "purge deleted the database"
grep -q "$state" /tmp/purge.err || fail "purge does not say what it kept: $(cat /tmp/purge.err)"
echo "ok: a working directory with the site'"'"'s files is kept"

rm -f "$state"/*
sh "$postrm" purge
[ ! -e "$state" ] || fail "purge left the empty working directory"
echo "ok: the empty working directory is removed"

sh "$postrm" purge || fail "purge without the working directory failed"
echo "ok: purge without the working directory"
' sh /tmp/postrm
