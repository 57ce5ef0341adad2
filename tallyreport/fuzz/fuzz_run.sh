#!/usr/bin/env bash
# tallyreport: runs the line fuzz target for a bounded time on the seeds.
# Usage: fuzz_run.sh FUZZER SECONDS WORKDIR [extra libFuzzer options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fuzzer=$(realpath "$1") seconds=$2 work=$3
shift 3
mkdir -p "$work/corpus"
cd "$work"
exec env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict="$here/line.dict" -print_final_stats=1 "$@" corpus "$here/seeds"
