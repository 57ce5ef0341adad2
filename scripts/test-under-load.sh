#!/usr/bin/env bash
# The quick suites (every tool's unit and namespace tests and the host Wine
# suite: no VM, no package, no fleet) run several times while stress-ng keeps
# the disk and every core busy, as on a build server doing other work. A test
# whose verdict depends on the machine's mood fails here.
#
#   scripts/test-under-load.sh [BUILD_DIR [RUNS]]
#
# BUILD_DIR (default build) must be built already, as scripts/test.sh or
# `cmake --build` leave it; RUNS defaults to 3. stress-ng writes its files in
# a scratch folder inside BUILD_DIR, on the disk the tests use, and is ended
# with its whole process group whatever way this script ends; it also ends
# by itself after the longest time the runs may take. STRESS_ARGS replaces
# the load (default: --hdd 2 --cpu <cores>). Exit status 0 when every run
# passed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
cores=$(nproc)
per_run_limit=3600 # s: a hang guard for one whole ctest run
[ -f "$build/CTestTestfile.cmake" ] || { echo "no build in $build: build it first" >&2; exit 2; }
command -v stress-ng >/dev/null || { echo "stress-ng is missing: bash scripts/setup.sh installs it" >&2; exit 2; }
read -r -a load <<<"${STRESS_ARGS:---hdd 2 --cpu $cores}"

scratch=$(mktemp -d "$build/under-load.XXXXXX") || exit 2
stress_log=$build/under-load.stress.log
stress_pid=
stop_load() {
    [ -n "$stress_pid" ] || return 0
    # stress-ng leads a process group of its own: its workers go with it.
    kill -INT -- "-$stress_pid" 2>/dev/null
    local i
    for i in $(seq 1 300); do
        kill -0 -- "-$stress_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$stress_pid" 2>/dev/null
    wait "$stress_pid" 2>/dev/null
    stress_pid=
}
cleanup() {
    stop_load
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

setsid stress-ng "${load[@]}" --temp-path "$scratch" --timeout $((runs * per_run_limit + 600)) \
    --metrics-brief >"$stress_log" 2>&1 &
stress_pid=$!
sleep 3
if ! kill -0 "$stress_pid" 2>/dev/null; then
    echo "stress-ng did not start:" >&2
    cat "$stress_log" >&2
    exit 2
fi
echo "load: stress-ng ${load[*]} (process group $stress_pid), files in $scratch"

rc=0
summary=()
for run in $(seq 1 "$runs"); do
    log=$build/under-load.$run.log
    start=$SECONDS
    echo "=== run $run of $runs under load"
    timeout --kill-after=60 "$per_run_limit" \
        ctest --test-dir "$build" -LE 'kernel|wine32|system|fleet|package' --output-on-failure \
        -j"$cores" --timeout 900 >"$log" 2>&1
    status=$?
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    [ -n "$line" ] || line="no verdict (status $status)"
    [ "$status" -eq 0 ] || rc=1
    summary+=("run $run: $line, $((SECONDS - start)) s")
    echo "${summary[-1]}"
    sed -n '/The following tests FAILED/,$p' "$log"
done
stop_load
echo "=== stress-ng"
cat "$stress_log"
rm -f "$stress_log"
echo "=== under load (stress-ng ${load[*]} on $cores cores)"
printf '%s\n' "${summary[@]}"
exit $rc
