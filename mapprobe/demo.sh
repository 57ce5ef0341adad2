#!/usr/bin/env bash
# Shows mapprobe at work: a fresh process with both ranges free, then processes
# in which a small preloaded library (built here) has taken one of the ranges.
# usage: mapprobe/demo.sh PREFIX   (PREFIX/bin/mapprobe)
set -euo pipefail
prefix=${1:?usage: demo.sh PREFIX}
bin=$prefix/bin/mapprobe
scratch=$(mktemp -d /tmp/mapprobe-demo.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

run=()
bits=64
if file -L "$bin" | grep -q 'ELF 32-bit'; then
    bits=32
    "$bin" 2>/dev/null || [ $? -ne 126 ] || run=(qemu-i386)
fi

cat >"$scratch/occupy.c" <<'C'
#include <stdlib.h>
#include <sys/mman.h>
/* Maps one page at DEMO_OCCUPY before the program's main() runs. */
__attribute__((constructor)) static void occupy(void)
{
    const char *at = getenv("DEMO_OCCUPY");
    if (at)
        mmap((void *)strtoul(at, 0, 0), 4096, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}
C
gcc -m$bits -shared -fPIC -o "$scratch/occupy.so" "$scratch/occupy.c"

show() { # title, occupied page or "", arguments...
    local title=$1 page=$2 rc=0
    shift 2
    echo
    echo "\$ $title"
    if [ -z "$page" ]; then
        "${run[@]}" "$bin" "$@" 2>&1 || rc=$?
    elif [ ${#run[@]} -gt 0 ]; then
        "${run[@]}" -E LD_PRELOAD="$scratch/occupy.so" -E DEMO_OCCUPY="$page" "$bin" "$@" 2>&1 || rc=$?
    else
        LD_PRELOAD="$scratch/occupy.so" DEMO_OCCUPY="$page" "$bin" "$@" 2>&1 || rc=$?
    fi
    echo "[exit status $rc]"
}

[ ${#run[@]} -eq 0 ] || echo "(this kernel runs no i386 programs: running through qemu-i386)"
show "mapprobe   (both ranges free: silent)" ""
show "mapprobe extra arguments   (ignored)" "" extra arguments
show "mapprobe   (a page taken at 0x800000, in the low range)" 0x800000
show "mapprobe   (a page taken at 0x65500000, in the high range)" 0x65500000
