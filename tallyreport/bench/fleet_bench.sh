#!/usr/bin/env bash
# tallyreport benchmark for a fleet's central store: HOSTS hosts (500 unless
# given), each with its current log and 8 weekly rotated copies as logrotate
# leaves them (.1 plain, .2.gz to .8.gz), made by tallyreport_genstore. In
# each round, `tallyreport --hosts STORE -r` (JSON; and --by app, with each
# application's peak) and `zcat -f` over the same files piped to `wc -l`
# run in turns; it prints the medians of the times and of the per-round
# ratios. Memory: peak resident size on the whole store and on a tenth of
# its hosts, and the difference per application run between the two.
# Run it alone on the machine (or under a lock).
# Usage: fleet_bench.sh TALLYREPORT GENSTORE WORKDIR [ROUNDS] [HOSTS]
set -euo pipefail
tool=$(realpath "$1") genstore=$(realpath "$2") work=$3 rounds=${4:-5} hosts=${5:-500}
mkdir -p "$work"
work=$(cd "$work" && pwd)
store=$work/store-$hosts small=$work/store-$((hosts / 10))
if [ ! -f "$store/.made" ]; then
    rm -rf "$store"
    "$genstore" "$store" "$hosts" 8
    # logrotate's compress with delaycompress: .2 and older are gzip files.
    find "$store" -name 'brisande.log.[2-9]' -print0 | xargs -0 -P2 -n 100 gzip -6
    touch "$store/.made"
fi
if [ ! -f "$small/.made" ]; then
    rm -rf "$small"
    mkdir -p "$small"
    for d in $(cd "$store" && ls | head -n $((hosts / 10))); do ln -s "$store/$d" "$small/$d"; done
    touch "$small/.made"
fi
# The files in the order tallyreport reads them: host by host, oldest first.
list=$work/files-$hosts
(cd "$store" && for d in */; do
    d=${d%/}
    for n in 8 7 6 5 4 3 2; do echo "$store/$d/brisande.log.$n.gz"; done
    echo "$store/$d/brisande.log.1"
    echo "$store/$d/brisande.log"
done) >"$list"
lines=$(xargs zcat -f <"$list" | wc -l)
plain=$(xargs zcat -f <"$list" | wc -c)
packed=$(xargs stat -c %s <"$list" | awk '{ n += $1 } END { print n }')
echo "store: $hosts hosts, $(wc -l <"$list") files, $lines lines, $((plain / 1048576)) MiB of log ($((packed / 1048576)) MiB on disk, .2 to .8 gzip)"

measure() { /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >"$work/last.out"; cat "$work/time.out"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

zcat_wc() { measure sh -c 'xargs zcat -f <"$1" | wc -l' sh "$list"; }
report() { measure env TZ=UTC "$tool" --hosts "$store" -r -f json; }
report_app() { measure env TZ=UTC "$tool" --hosts "$store" -r -b app -f json; }
zcat_wc >/dev/null
report >/dev/null # warm-up: the page cache
: >"$work/rounds"
# In turns, each first every other round, so that the machine's drift
# weighs on both sides.
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
        read -r z _ < <(zcat_wc)
        read -r t tm < <(report)
        read -r a am < <(report_app)
    else
        read -r a am < <(report_app)
        read -r t tm < <(report)
        read -r z _ < <(zcat_wc)
    fi
    echo "$z $t $a $tm $am" >>"$work/rounds"
done
col() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
ratio() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$work/rounds" | median; }
echo "zcat -f | wc -l: $(col 1) s; tallyreport --hosts -r: $(col 2) s ($(ratio 2 1) of zcat | wc -l); with --by app: $(col 3) s ($(ratio 3 1))"
echo "peak memory: $(($(col 4) / 1024)) MiB, with --by app $(($(col 5) / 1024)) MiB"

# Memory per run: the whole store against a tenth of it.
runs_of() { env TZ=UTC "$tool" --hosts "$1" -r -b app -f json | awk -F'"runs": ' 'NF > 1 { split($2, a, ","); n += a[1] } END { print n }'; }
rss_of() { measure env TZ=UTC "$tool" --hosts "$1" -r "${@:2}" -f json | cut -d' ' -f2; }
big_runs=$(runs_of "$store") small_runs=$(runs_of "$small")
big=$(rss_of "$store") small_rss=$(rss_of "$small")
big_app=$(rss_of "$store" -b app) small_app=$(rss_of "$small" -b app)
echo "application runs: $big_runs in the store, $small_runs in a tenth of it"
echo "memory per run: $(((big - small_rss) * 1024 / (big_runs - small_runs))) bytes, with --by app $(((big_app - small_app) * 1024 / (big_runs - small_runs))) bytes"
