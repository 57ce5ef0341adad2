#!/usr/bin/env bash
# tallyd tests: the systemd unit parses, names no obsolete target, comes back
# after any end that no stop asked for, leaves the daemon every user's process
# tree and real uids (it checks the process numbers clients claim), and scores
# an exposure of 4.0 or lower in systemd-analyze security.
set -euo pipefail
src=$1 daemon=$2 archs=${3:-native}
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is needed (package systemd)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unit=$dir/tallyd.service
sed -e "s#@SBINDIR@/tallyd#$daemon#" -e "s#@SYSCALL_ARCHITECTURES@#$archs#" "$src" >"$unit"
has() { grep -Eqx "$1" "$unit" || { echo "the unit lacks $1"; exit 1; }; }
lacks() { ! grep -Eq "$1" "$unit" || { echo "the unit must not have $1"; exit 1; }; }
has "Type=forking"
has "Restart=always"
has "RestartSec=[0-9]+"
has "SuccessExitStatus=1"
has "Documentation=.+"
lacks "syslog\.target"
lacks "^ProtectProc=(invisible|noaccess|ptraceable)"
lacks "^ProcSubset=pid"
lacks "^PrivateUsers=(yes|true|1)"
lacks "^DynamicUser=(yes|true|1)"
lacks "^User="
# (the manual page comes with the package, not with this tree)
systemd-analyze verify --man=no "$unit"
# The threshold counts tenths: 40 is an exposure of 4.0.
if ! out=$(systemd-analyze security --offline=yes --threshold=40 "$unit" 2>&1); then
    echo "$out"
    exit 1
fi
grep "Overall exposure level" <<<"$out"
