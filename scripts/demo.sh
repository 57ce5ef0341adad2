#!/usr/bin/env bash
# The main job: installs what is missing, builds the tools quietly (the host
# set, and the 32-bit probes), installs each target into a scratch prefix of
# its own and shows each tool at work on a sample it makes itself, one line
# of explanation per result. Everything it made is removed at the end; when
# a build fails, its log is kept and named.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
bash scripts/setup.sh

work=$(mktemp -d /tmp/brisande-demo.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
log=$work/build.log

quietly() { # what, command...
    local what=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        cp "$log" /tmp/brisande-demo-build.log
        echo "demo: $what failed; its output is in /tmp/brisande-demo-build.log" >&2
        exit 1
    fi
}

jobs=$(nproc)
echo "building the tools (quietly) ..."
# Only the programs: no tests, no fuzzers.
quietly "configuring the host build" cmake -S . -B "$work/build" -DBUILD_TESTING=OFF
quietly "building the host set" cmake --build "$work/build" -j"$jobs" \
    --target cdready tallyd tallyreport hostopen pmkeep webwrap
quietly "installing the host set" cmake --install "$work/build" --prefix "$work/host"
# The probes are 32-bit x86 programs: the i386 build makes them.
quietly "configuring the i386 build" cmake -S . -B "$work/build-i386" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux.cmake -DBUILD_TESTING=OFF -DBRISANDE_WINE_PROGRAMS=OFF
quietly "building the i386 probes" cmake --build "$work/build-i386" -j"$jobs" --target threadprobe mapprobe
quietly "installing the i386 probes" cmake --install "$work/build-i386" --component probes --prefix "$work/i386"

echo "installed the host (x86_64) set and the 32-bit probes:"
for p in host i386; do
    (cd "$work/$p" && find . -type f ! -path './share/*' | sort | sed "s|^\./|  $p: |")
done
echo "  (and a man page for each under share/man)"

for tool in cdready tallyd tallyreport pmkeep webwrap threadprobe mapprobe; do
    case $tool in threadprobe | mapprobe) prefix=$work/i386 ;; *) prefix=$work/host ;; esac
    echo
    echo "==== $tool"
    bash "$repo/$tool/demo.sh" "$prefix"
done
