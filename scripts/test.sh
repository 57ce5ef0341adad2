#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds for the host and for
# 32-bit x86 with every suite turned on and warnings as errors, runs every
# ctest suite of both builds (the Wine suites, the kernel VMs, the fuzzers,
# the Debian packages and the rsyslog fleet included) and prints one
# summary. A suite that cannot run fails the run: configuring fails when its
# tools are missing, and a suite test that ctest reports as not run (a
# kernel VM without its program, say) counts as a failure. Single unit tests may skip themselves
# where nothing real can run under qemu-user; they say why.
set -uo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/setup.sh || exit 1

jobs=$(nproc)
build() { # dir, extra cmake arguments...
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    grep -E '^-- (Not building|Skipping|Building)' "$dir.configure.log" || true
    cmake --build "$dir" -j"$jobs"
}

everything=(-DBUILD_TESTING=ON -DBRISANDE_WERROR=ON -DBRISANDE_FUZZ=ON -DBRISANDE_WINE_PROGRAMS=ON)
mkdir -p build build-i386
build build "${everything[@]}" -DBRISANDE_WINE_TESTS=ON -DBRISANDE_KERNEL_TESTS=ON \
    -DBRISANDE_PACKAGE_TESTS=ON -DBRISANDE_SYSTEM_TESTS=ON -DBRISANDE_FLEET_TESTS=ON \
    -DBRISANDE_BROWSER_TESTS=ON || exit 1
build build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux.cmake "${everything[@]}" || exit 1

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
    skipped=$(sed -n '/The following tests did not run/,/^$/p' "$dir/ctest.log" |
              grep -E '^[[:space:]]+[0-9]+ - ' | grep -E ' - (kernel|package|system|install|wine|wine32|fleet)\.|\.(wine|browser)\.|fuzz' || true)
    if [ -n "$skipped" ]; then
        echo "FAIL: suites expected here did not run in $dir:"
        echo "$skipped"
        rc=1
    fi
done
echo "suite: $passed passed, $failed failed, in $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
exit $rc
