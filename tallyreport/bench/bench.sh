#!/usr/bin/env bash
# tallyreport benchmark: a generated log of LINES lines (10 million unless
# given), read in the same rounds by tallyreport, by a minimal mawk pairing
# script and by wc -l, and in its gzip copy by tallyreport and by zcat | wc -l.
# Prints the median of each time, the median of each round's ratios, and
# tallyreport's peak memory. Run it alone on the machine (or under a lock).
# Usage: bench.sh TALLYREPORT GENLOG WORKDIR [ROUNDS] [LINES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "$1") genlog=$(realpath "$2") work=$3 rounds=${4:-5} lines=${5:-10000000}
command -v mawk >/dev/null || { echo "bench: mawk is not installed" >&2; exit 1; }
mkdir -p "$work"
log=$work/brisande.log
if [ ! -f "$log" ] || [ ! -f "$log.gz" ] || [ "$(wc -l <"$log")" != "$lines" ]; then
    "$genlog" "$lines" >"$log"
    gzip -c "$log" >"$log.gz"
fi
echo "log: $lines lines, $(($(stat -c %s "$log") / 1048576)) MiB; gzip copy $(($(stat -c %s "$log.gz") / 1048576)) MiB"

# wall seconds and peak resident KiB of one command, through GNU time
measure() { /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >/dev/null; cat "$work/time.out"; }

names=(tallyreport mawk wc tallyreport_gz zcat_wc)
run_one() {
    case $1 in
    tallyreport) measure env TZ=UTC "$tool" --format json "$log" ;;
    mawk) measure mawk -f "$here/pairs.awk" "$log" ;;
    wc) measure wc -l "$log" ;;
    tallyreport_gz) measure env TZ=UTC "$tool" --format json "$log.gz" ;;
    zcat_wc) measure sh -c 'zcat "$1" | wc -l' sh "$log.gz" ;;
    esac
}
for n in "${names[@]}"; do run_one "$n" >/dev/null; done # warm-up: the page cache
: >"$work/rounds"
for ((r = 1; r <= rounds; r++)); do
    row=""
    for n in "${names[@]}"; do row+="$(run_one "$n") "; done
    echo "$row" >>"$work/rounds"
done
awk -v rounds="$rounds" '
function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
    # per round: time and memory of tallyreport, mawk, wc, tallyreport (gzip), zcat | wc
    tr[NR] = $1; mem[NR] = $2; mk[NR] = $3; wc[NR] = $5; tg[NR] = $7; zc[NR] = $9
    r1[NR] = $1 / $3; r2[NR] = $7 / $9; r3[NR] = $1 / $5
}
END {
    printf "rounds: %d, medians\n", NR
    printf "  tallyreport, plain log      %6.2f s\n", median(tr, NR)
    printf "  mawk pairing script         %6.2f s\n", median(mk, NR)
    printf "  wc -l                       %6.2f s\n", median(wc, NR)
    printf "  tallyreport, gzip copy      %6.2f s\n", median(tg, NR)
    printf "  zcat | wc -l, gzip copy     %6.2f s\n", median(zc, NR)
    printf "ratios, median of each round'"'"'s ratio\n"
    printf "  tallyreport / mawk                    %5.2f  (at most 1 wanted)\n", median(r1, NR)
    printf "  tallyreport gzip / zcat | wc -l       %5.2f  (at most 2 wanted)\n", median(r2, NR)
    printf "  tallyreport / wc -l                   %5.2f\n", median(r3, NR)
    printf "tallyreport peak memory (median): %.1f MiB\n", median(mem, NR) / 1024
}' "$work/rounds"
