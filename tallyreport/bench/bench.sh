#!/usr/bin/env bash
# tallyreport benchmark: a generated log of LINES lines (10 million unless
# given), read in the same rounds by tallyreport (under TZ=UTC and under a
# zone with daylight saving), by a minimal mawk pairing script and by wc -l,
# and in its gzip copy by tallyreport and by zcat | wc -l; then the same on a
# log of 1 million lines whose stamps jump back and forth between two hours;
# and the report over time (--every day) and the page (-f html) on the log,
# beside the plain report.
# Prints the median of each time, the median of each round's ratios,
# tallyreport's peak memory, and its memory per group on a log of 2 million
# distinct application names. Run it alone on the machine (or under a lock).
# Usage: bench.sh TALLYREPORT GENLOG WORKDIR [ROUNDS] [LINES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "$1") genlog=$(realpath "$2") work=$3 rounds=${4:-5} lines=${5:-10000000}
command -v mawk >/dev/null || { echo "bench: mawk is not installed" >&2; exit 1; }
mkdir -p "$work"
log=$work/brisande.log jumps=$work/jumps.log names=$work/names.log
dst=Europe/Berlin
if [ ! -f "$log" ] || [ ! -f "$log.gz" ] || [ "$(wc -l <"$log")" != "$lines" ]; then
    "$genlog" "$lines" >"$log"
    gzip -c "$log" >"$log.gz"
fi
[ -f "$jumps" ] || "$genlog" 1000000 jumps >"$jumps"
# 2,000 sessions of 1,000 names each, and what the names alone take.
if [ ! -f "$names" ] || [ ! -f "$names.count" ]; then
    "$genlog" 4004000 names >"$names"
    mawk '$4 == "startapp" { n++; b += length($0) - index($0, "] startapp ") - 10 } END { print n, b }' "$names" >"$names.count"
fi
read -r groups name_bytes <"$names.count"
echo "log: $lines lines, $(($(stat -c %s "$log") / 1048576)) MiB; gzip copy $(($(stat -c %s "$log.gz") / 1048576)) MiB"
echo "out of order: 1000000 lines, stamps jumping between two hours, 2,000 sessions at once"
echo "names: $groups distinct application names, $name_bytes bytes of names"

# wall seconds and peak resident KiB of one command, through GNU time
measure() { /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >/dev/null; cat "$work/time.out"; }

names_of_round=(tallyreport tallyreport_dst mawk wc tallyreport_gz zcat_wc jumps_utc jumps_dst jumps_mawk
    every_day page plain_table)
run_one() {
    case $1 in
    tallyreport) measure env TZ=UTC "$tool" --format json "$log" ;;
    mawk) measure mawk -f "$here/pairs.awk" "$log" ;;
    wc) measure wc -l "$log" ;;
    tallyreport_gz) measure env TZ=UTC "$tool" --format json "$log.gz" ;;
    zcat_wc) measure sh -c 'zcat "$1" | wc -l' sh "$log.gz" ;;
    tallyreport_dst) measure env TZ=$dst "$tool" --format json "$log" ;;
    jumps_utc) measure env TZ=UTC "$tool" --format json "$jumps" ;;
    jumps_dst) measure env TZ=$dst "$tool" --format json "$jumps" ;;
    jumps_mawk) measure mawk -f "$here/pairs.awk" "$jumps" ;;
    every_day) measure env TZ=UTC "$tool" --every day "$log" ;;
    page) measure env TZ=UTC "$tool" --format html "$log" ;;
    plain_table) measure env TZ=UTC "$tool" "$log" ;;
    esac
}
for n in "${names_of_round[@]}"; do run_one "$n" >/dev/null; done # warm-up: the page cache
: >"$work/rounds"
# The two zones run next to each other, in turns first, so that their
# ratio does not follow the machine's drift.
for ((r = 1; r <= rounds; r++)); do
    declare -A got=()
    for n in "${names_of_round[@]}"; do
        case $n in
        tallyreport_dst | jumps_dst) continue ;;
        tallyreport | jumps_utc)
            dst_of=${n/tallyreport/tallyreport_dst}
            dst_of=${dst_of/jumps_utc/jumps_dst}
            if ((r % 2)); then
                got[$n]=$(run_one "$n")
                got[$dst_of]=$(run_one "$dst_of")
            else
                got[$dst_of]=$(run_one "$dst_of")
                got[$n]=$(run_one "$n")
            fi
            ;;
        *) got[$n]=$(run_one "$n") ;;
        esac
    done
    row=""
    for n in "${names_of_round[@]}"; do row+="${got[$n]} "; done
    echo "$row" >>"$work/rounds"
    unset got
done
: >"$work/memory"
for ((r = 1; r <= 3; r++)); do
    measure env TZ=UTC "$tool" --format json "$names" >>"$work/memory"
done
awk -v groups="$groups" -v name_bytes="$name_bytes" '
function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
FILENAME ~ /memory$/ { nm++; names_kib[nm] = $2; next }
{
    # per round, time and memory of each of: tallyreport (UTC), tallyreport
    # (DST zone), mawk, wc, tallyreport (gzip), zcat | wc; on the out-of-order
    # log tallyreport (UTC), tallyreport (DST zone), mawk
    tr[NR] = $1; mem[NR] = $2; td[NR] = $3; mk[NR] = $5; wc[NR] = $7; tg[NR] = $9; zc[NR] = $11
    ju[NR] = $13; jd[NR] = $15; jm[NR] = $17
    r1[NR] = $1 / $5; r2[NR] = $9 / $11; r3[NR] = $1 / $7; r4[NR] = $3 / $5; r5[NR] = $1 / $3
    r6[NR] = $13 / $17; r7[NR] = $15 / $17; r8[NR] = $13 / $15
    ed[NR] = $19; pg[NR] = $21; pt[NR] = $23; r9[NR] = $19 / $23; r10[NR] = $21 / $23
}
END {
    n = NR - nm
    printf "rounds: %d, medians\n", n
    printf "  %-42s %6.2f s\n", "tallyreport, plain log, UTC", median(tr, n)
    printf "  %-42s %6.2f s\n", "tallyreport, plain log, '"$dst"'", median(td, n)
    printf "  %-42s %6.2f s\n", "mawk pairing script", median(mk, n)
    printf "  %-42s %6.2f s\n", "wc -l", median(wc, n)
    printf "  %-42s %6.2f s\n", "tallyreport, gzip copy", median(tg, n)
    printf "  %-42s %6.2f s\n", "zcat | wc -l, gzip copy", median(zc, n)
    printf "  %-42s %6.2f s\n", "out of order: tallyreport, UTC", median(ju, n)
    printf "  %-42s %6.2f s\n", "out of order: tallyreport, '"$dst"'", median(jd, n)
    printf "  %-42s %6.2f s\n", "out of order: mawk", median(jm, n)
    printf "  %-42s %6.2f s\n", "tallyreport, table", median(pt, n)
    printf "  %-42s %6.2f s\n", "tallyreport --every day, table", median(ed, n)
    printf "  %-42s %6.2f s\n", "tallyreport --format html", median(pg, n)
    printf "ratios, median of each round'"'"'s ratio\n"
    printf "  %-42s %5.2f  (at most 0.5 wanted)\n", "tallyreport / mawk", median(r1, n)
    printf "  %-42s %5.2f  (at most 0.5 wanted)\n", "tallyreport, '"$dst"' / mawk", median(r4, n)
    printf "  %-42s %5.2f  (at most 1 wanted)\n", "tallyreport, UTC / '"$dst"'", median(r5, n)
    printf "  %-42s %5.2f  (at most 2 wanted)\n", "tallyreport gzip / zcat | wc -l", median(r2, n)
    printf "  %-42s %5.2f\n", "tallyreport / wc -l", median(r3, n)
    printf "  %-42s %5.2f  (at most 0.5 wanted)\n", "out of order, UTC / mawk", median(r6, n)
    printf "  %-42s %5.2f  (at most 0.5 wanted)\n", "out of order, '"$dst"' / mawk", median(r7, n)
    printf "  %-42s %5.2f  (at most 1 wanted)\n", "out of order, UTC / '"$dst"'", median(r8, n)
    printf "  %-42s %5.2f  (at most 1.2 wanted)\n", "--every day / table", median(r9, n)
    printf "  %-42s %5.2f  (at most 1.2 wanted)\n", "--format html / table", median(r10, n)
    printf "tallyreport peak memory (median): %.1f MiB\n", median(mem, n) / 1024
    kib = median(names_kib, nm)
    printf "memory per group, %d distinct names (median of %d): %.1f MiB peak, %.0f bytes a group beyond its name'"'"'s %.0f (at most 100 wanted)\n", \
        groups, nm, kib / 1024, kib * 1024 / groups - name_bytes / groups, name_bytes / groups
}' "$work/rounds" "$work/memory"
