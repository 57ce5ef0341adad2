#!/usr/bin/env bash
# Shows threadprobe at work on this machine: the full report, the -t answer,
# the usage, and the same with the thread library out of reach; one line of
# explanation per result.
# usage: threadprobe/demo.sh PREFIX   (PREFIX/bin/threadprobe, the 32-bit x86 build)
set -euo pipefail
prefix=${1:?usage: demo.sh PREFIX}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$prefix/bin/threadprobe
[ -x "$bin" ] || { echo "threadprobe demo: no $bin (the 32-bit build installs it)" >&2; exit 1; }

# Run natively where the kernel takes i386 programs, else through qemu-i386.
run=()
if ! "$bin" -h 2>/dev/null; then
    run=(qemu-i386)
    echo "(this kernel runs no i386 programs: running through qemu-i386)"
fi

show() { # title, explanation (%s: the status), command...
    local title=$1 why=$2 rc=0
    shift 2
    echo
    echo "\$ $title"
    "$@" 2>&1 || rc=$?
    # shellcheck disable=SC2059
    printf -- "-> status %s: $why\n" "$rc"
}

show "threadprobe" \
    "NPTL, the threads of every GNU C library since 2.3, so the healthy answer here; the errno lines say no because such a C library reaches errno through thread-local storage, which Wine needs no patch for" \
    "${run[@]}" "$bin"
show "threadprobe -t" "the variant's name alone, for scripts" "${run[@]}" "$bin" -t
show "threadprobe -h" "the usage, asked for" "${run[@]}" "$bin" -h
show "threadprobe --help   (not an option)" "only -h and -t are options; anything else gets the usage and 1" \
    "${run[@]}" "$bin" --help
echo
echo "In a private mount namespace where libpthread.so.0 cannot be found:"
show "threadprobe" "both errno tests failed, and without the thread library nothing says NPTL" \
    "$repo/threadprobe/tests/hide_libpthread.sh" "${run[@]}" "$bin"
show "threadprobe -t" "no variant can be named without the thread library" \
    "$repo/threadprobe/tests/hide_libpthread.sh" "${run[@]}" "$bin" -t
