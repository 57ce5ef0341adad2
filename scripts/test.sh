#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds for the host and for
# 32-bit x86, runs every ctest suite of both builds and prints one summary.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

jobs=$(nproc)
build() { # dir, extra cmake arguments...
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    grep -E '^-- (Not building|Skipping|Building)' "$dir.configure.log" || true
    cmake --build "$dir" -j"$jobs"
}

mkdir -p build build-i386
build build || exit 1
build build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux.cmake || exit 1

passed=0 failed=0 rc=0
for dir in build build-i386; do
    echo "=== ctest in $dir"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900 2>&1 | tee "$dir/ctest.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$dir/ctest.log" | tail -n 1)
    if [ -n "$line" ]; then
        f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
        passed=$((passed + t - f)) failed=$((failed + f))
    else
        rc=1
    fi
done
echo "suite: $passed passed, $failed failed"
exit $rc
