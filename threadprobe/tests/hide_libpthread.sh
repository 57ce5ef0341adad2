#!/usr/bin/env bash
# Runs a command in a private mount namespace in which no 32-bit x86
# libpthread.so.0 can be found: each folder that holds one is covered by a view
# of itself without it. The machine's own folders are not changed.
set -euo pipefail
if [ "${1-}" != --inside ]; then
    scratch=$(mktemp -d)
    rc=0
    unshare --mount --propagation private "$0" --inside "$scratch" "$@" || rc=$?
    rmdir "$scratch"
    exit "$rc"
fi
scratch=$2
shift 2
mount -t tmpfs scratch "$scratch"
n=0
for lib in /lib32 /usr/lib32 /lib/i386-linux-gnu /usr/lib/i386-linux-gnu /lib /usr/lib; do
    [ -e "$lib/libpthread.so.0" ] || continue
    dir=$(realpath "$lib")
    n=$((n + 1))
    mkdir "$scratch/orig$n" "$scratch/view$n"
    mount --bind "$dir" "$scratch/orig$n"
    for entry in "$scratch/orig$n"/* "$scratch/orig$n"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        case $name in libpthread.so.0 | libpthread-*.so) continue ;; esac
        ln -s "$entry" "$scratch/view$n/$name"
    done
    mount --bind "$scratch/view$n" "$dir"
done
exec "$@"
