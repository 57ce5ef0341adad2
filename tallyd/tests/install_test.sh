#!/usr/bin/env bash
# tallyd tests: `cmake --install` puts the daemon, its systemd unit (naming the
# installed path) and its logrotate snippet in place, and both files parse.
set -euo pipefail
build=$1 cmake=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/tallyd.service
rot=$prefix/etc/logrotate.d/tallyd
[ -x "$prefix/sbin/tallyd" ] || { echo "no sbin/tallyd"; exit 1; }
grep -qx "Type=forking" "$unit" || { echo "unit is not Type=forking"; exit 1; }
grep -qx "ExecStart=$prefix/sbin/tallyd" "$unit" || { echo "unit does not start the installed daemon"; cat "$unit"; exit 1; }
# The daemon makes the new log itself: no copy, no file made by logrotate,
# and the copies keep the .N names.
! grep -q "^ *copytruncate$" "$rot" || { echo "snippet copies and truncates"; exit 1; }
for word in nocreate nodateext delaycompress; do
    grep -q "^ *$word$" "$rot" || { echo "snippet lacks $word"; exit 1; }
done
grep -q "^/var/log/brisande.log {" "$rot" || { echo "snippet names another file"; exit 1; }
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --man=no "$unit" # (the manual page is not part of this install)
fi
logrotate_bin=$(command -v logrotate || echo /usr/sbin/logrotate)
# (captured first: grep -q leaving early would break logrotate's pipe)
parsed=$("$logrotate_bin" -d -s "$prefix/state" "$rot" 2>&1 || true)
grep -q "rotating pattern: /var/log/brisande.log" <<<"$parsed" ||
    { echo "logrotate does not read the snippet:"; echo "$parsed"; exit 1; }
echo "install: sbin/tallyd, lib/systemd/system/tallyd.service, etc/logrotate.d/tallyd are in place"
