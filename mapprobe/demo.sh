#!/usr/bin/env bash
# Shows mapprobe at work: a fresh process with both ranges free, then processes
# in which a small preloaded library (built here) has taken one of the ranges.
# usage: mapprobe/demo.sh PREFIX   (PREFIX/bin/mapprobe, the 32-bit x86 build)
set -euo pipefail
prefix=${1:?usage: demo.sh PREFIX}
bin=$prefix/bin/mapprobe
scratch=$(mktemp -d /tmp/mapprobe-demo.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

run=()
cc=(gcc)
if file -L "$bin" | grep -q 'ELF 32-bit'; then
    cc=(i686-linux-gnu-gcc)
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
"${cc[@]}" -shared -fPIC -o "$scratch/occupy.so" "$scratch/occupy.c"

show() { # title, explanation, occupied page or "", arguments...
    local title=$1 why=$2 page=$3 rc=0
    shift 3
    echo
    echo "\$ $title"
    if [ -z "$page" ]; then
        "${run[@]}" "$bin" "$@" 2>&1 || rc=$?
    elif [ ${#run[@]} -gt 0 ]; then
        "${run[@]}" -E LD_PRELOAD="$scratch/occupy.so" -E DEMO_OCCUPY="$page" "$bin" "$@" 2>&1 || rc=$?
    else
        LD_PRELOAD="$scratch/occupy.so" DEMO_OCCUPY="$page" "$bin" "$@" 2>&1 || rc=$?
    fi
    echo "-> status $rc: $why"
}

[ ${#run[@]} -eq 0 ] || echo "(this kernel runs no i386 programs: running through qemu-i386)"
show "mapprobe" "both ranges free, so nothing is said" ""
show "mapprobe extra arguments" "arguments are ignored" "" extra arguments
show "mapprobe   (a page taken at 0x800000 before main)" \
    "the low range is taken; the address shown is where the system put the memory instead, and the high range is not tried" 0x800000
show "mapprobe   (a page taken at 0x65500000 before main)" \
    "the low range was free, the high one is taken" 0x65500000
