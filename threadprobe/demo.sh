#!/usr/bin/env bash
# Shows threadprobe at work on this machine: the full report, the -t answer,
# the usage, and the same with the thread library out of reach.
# usage: threadprobe/demo.sh PREFIX   (PREFIX/bin/threadprobe, 32-bit x86)
set -euo pipefail
prefix=${1:?usage: demo.sh PREFIX}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$prefix/bin/threadprobe
scratch=$(mktemp -d /tmp/threadprobe-demo.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

if [ ! -x "$bin" ]; then
    # A host build leaves threadprobe out: it is 32-bit x86 code.
    echo "no $bin (a 64-bit build leaves it out); building the 32-bit one"
    cmake -S "$repo" -B "$scratch/build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/i386-linux.cmake" >/dev/null
    cmake --build "$scratch/build" --target threadprobe -j2 >/dev/null
    install -D -m 755 "$scratch/build/threadprobe/threadprobe" "$bin"
fi

# Run natively where the kernel takes i386 programs, else through qemu-i386.
run=()
if ! "$bin" -h 2>/dev/null; then
    run=(qemu-i386)
    echo "(this kernel runs no i386 programs: running through qemu-i386)"
fi

show() { # title, arguments...
    local title=$1 rc=0
    shift
    echo
    echo "\$ $title"
    "$@" 2>&1 || rc=$?
    echo "[exit status $rc]"
}

show "threadprobe" "${run[@]}" "$bin"
show "threadprobe -t" "${run[@]}" "$bin" -t
show "threadprobe -h" "${run[@]}" "$bin" -h
show "threadprobe --help   (not an option)" "${run[@]}" "$bin" --help
echo
echo "In a private mount namespace where libpthread.so.0 cannot be found:"
show "threadprobe" "$repo/threadprobe/tests/hide_libpthread.sh" "${run[@]}" "$bin"
show "threadprobe -t" "$repo/threadprobe/tests/hide_libpthread.sh" "${run[@]}" "$bin" -t
