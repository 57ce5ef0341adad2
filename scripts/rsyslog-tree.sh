#!/usr/bin/env bash
# Debian's rsyslog and rsyslog-relp for the fleet suite, which starts its own
# rsyslogd processes from their own configuration. Installing the packages
# would start (and later restart) the machine's own syslog, so where they are
# not installed they are unpacked into a folder, never installed. Their
# libraries (librelp0, libestr0, libfastjson4, liblognorm5) are plain
# libraries that scripts/packages.txt installs.
#
#   rsyslog-tree.sh [DEST]   print the root to run rsyslogd from ("/" when
#                            both packages are installed), else unpack them
#                            into DEST when missing there
#   rsyslog-tree.sh --where  print the folder it would unpack into; fetch nothing
#
# The root holds usr/sbin/rsyslogd and usr/lib/TRIPLET/rsyslog/ (the modules,
# imrelp and omrelp among them). DEST defaults to $BRISANDE_RSYSLOG_TREE, else
# a folder per version under /var/cache/brisande (root) or ~/.cache/brisande.
set -euo pipefail

where_only=0
if [ "${1:-}" = "--where" ]; then
    where_only=1
    shift
fi

fail() {
    echo "rsyslog-tree: $*" >&2
    exit 1
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if [ $where_only -eq 0 ] && installed rsyslog && installed rsyslog-relp; then
    echo /
    exit 0
fi

version=$(apt-cache policy rsyslog 2>/dev/null | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] ||
    fail "apt knows no rsyslog package: run apt-get update (scripts/setup.sh does)"

if [ -n "${1:-}" ]; then
    dest=$1
elif [ -n "${BRISANDE_RSYSLOG_TREE:-}" ]; then
    dest=$BRISANDE_RSYSLOG_TREE
elif [ "$(id -u)" -eq 0 ]; then
    dest=/var/cache/brisande/rsyslog/$version
else
    dest=${XDG_CACHE_HOME:-$HOME/.cache}/brisande/rsyslog/$version
fi

if [ $where_only -eq 1 ]; then
    echo "$dest"
    exit 0
fi
stamp=$dest/.brisande-rsyslog
if [ -f "$stamp" ]; then
    echo "$dest"
    exit 0
fi

mkdir -p "$(dirname "$dest")"
exec 9>"$dest.lock"
flock 9
[ -f "$stamp" ] && { echo "$dest"; exit 0; } # another caller finished it meanwhile

work=$(mktemp -d "$(dirname "$dest")/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs" "$work/root"
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
pins=("rsyslog=$version" "rsyslog-relp=$version")
(cd "$work/debs" && apt-get download -q "${sandbox[@]}" "${pins[@]}" >/dev/null) ||
    fail "apt-get download ${pins[*]} failed"
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
[ -x "$work/root/usr/sbin/rsyslogd" ] || fail "no usr/sbin/rsyslogd in the unpacked rsyslog"
printf '%s\n' "${pins[@]}" >"$work/root/.brisande-rsyslog"
rm -rf "$dest"
mv "$work/root" "$dest"
echo "$dest"
