#!/usr/bin/env bash
# cdready benchmark: `cdready --iso` on an image of 400 directories of 250
# empty files, against the floor measured in the same run: listing the tree
# with `isoinfo -f -R` plus one access() per file. Prints medians and the ratio.
# Usage: bench.sh CDREADY ACCESS_FLOOR [RUNS]
set -euo pipefail
cdready=$1 floor=$2 runs=${3:-7}
work=$(mktemp -d /tmp/cdready-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
for d in $(seq -w 1 400); do
    mkdir "$work/src/d$d"
    (cd "$work/src/d$d" && touch $(seq -f 'f%03g' 1 250))
done
xorriso -as mkisofs -R -J -o "$work/image.iso" "$work/src" >/dev/null 2>&1
rm -rf "$work/src"
echo "image: $(du -h "$work/image.iso" | cut -f1), $((400 * 250 + 400)) entries"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
elapsed() { # command...; prints seconds
    local t0 t1
    t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f\n", b - a}'
}

isoinfo -f -R -i "$work/image.iso" >"$work/list"
files=$("$floor" <"$work/list")
[ "$("$cdready" --iso "$work/image.iso" | grep '^RC=')" = "RC=0" ] || { echo "cdready did not pass"; exit 1; }
echo "floor's access loop: $files"

: >"$work/t_list"; : >"$work/t_access"; : >"$work/t_floor"; : >"$work/t_cdready"
for _ in $(seq "$runs"); do
    tl=$(elapsed isoinfo -f -R -i "$work/image.iso")
    ta=$(elapsed sh -c "\"$floor\" <\"$work/list\"")
    tc=$(elapsed "$cdready" --iso "$work/image.iso")
    echo "$tl" >>"$work/t_list"; echo "$ta" >>"$work/t_access"
    awk -v a="$tl" -v b="$ta" 'BEGIN {printf "%.6f\n", a + b}' >>"$work/t_floor"; echo "$tc" >>"$work/t_cdready"
done
ml=$(median <"$work/t_list"); ma=$(median <"$work/t_access")
mf=$(median <"$work/t_floor"); mc=$(median <"$work/t_cdready")
printf 'runs: %d\n' "$runs"
printf 'median isoinfo -f -R listing:   %.3f s\n' "$ml"
printf 'median access() per file:      %.3f s\n' "$ma"
printf 'median floor (sum per run):    %.3f s\n' "$mf"
printf 'median cdready --iso:          %.3f s\n' "$mc"
printf 'ratio cdready / floor:         %.2f (goal <= 1.20)\n' "$(awk -v a="$mc" -v b="$mf" 'BEGIN {print a / b}')"
