#!/usr/bin/env bash
# pmkeep at work: in a throwaway headless Wine prefix, start the launcher,
# find the hidden "Progman" window from a Windows program, and watch the
# keeper leave by itself once it is the last ordinary process.
#   demo.sh PREFIX   (where `cmake --install` put the tools)
set -uo pipefail
install_prefix=$(cd "${1:?usage: demo.sh PREFIX}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$install_prefix/bin/pmkeep" ] || ! command -v wine >/dev/null; then
    echo "pmkeep demo skipped: no installed pmkeep or no wine"
    exit 0
fi

work=$(mktemp -d /tmp/pmkeep-demo.XXXXXX)
wine_prefix=$here/../tests/wine/prefix.sh # the same headless prefix the tests use
cleanup() {
    bash "$wine_prefix" cleanup "$work"
    rm -rf "$work"
}
trap cleanup EXIT

echo "making a headless Wine prefix"
bash "$wine_prefix" setup "$work" >/dev/null || { echo "no Wine prefix"; exit 1; }
export WINEPREFIX=$(cat "$work/prefix.path") WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY WINEDLLPATH

# A small Windows program that looks at the session from inside.
client=$work/wineclient.exe
x86_64-w64-mingw32-g++ -std=c++20 -O2 -static -o "$client" "$here/../tests/wine/wineclient.cpp" ||
    { echo "cannot build the demo's Windows client"; exit 1; }
look() { timeout 30 wine "$client" "$@"; }

# An ordinary Windows program keeps the session busy for 8 seconds.
timeout 60 wine "$client" sleep 8 >/dev/null 2>&1 &
look count warmup.exe >/dev/null

echo
echo "\$ $install_prefix/bin/pmkeep"
timeout 30 "$install_prefix/bin/pmkeep"
echo "launcher exit status: $?"
echo "-> 0: the keeper's window exists, and the launcher has left"
echo "keeper processes (pmkeep.exe) in the session: $(look count pmkeep.exe)"
echo "-> the launcher started exactly one copy of itself as the keeper"
echo "FindWindowA(\"Progman\", \"Program Manager\"): $(look find)"
echo "-> a program that looks for the Program Manager finds the window, which is never shown"
echo "WM_RBUTTONDOWN answered with: $(look rbutton)"
echo "-> the keeper answers a right-button press itself, with 0"
echo "a second launcher: $(timeout 30 "$install_prefix/bin/pmkeep"; echo "exit status $?")"
echo "-> it finds the running keeper's event and window, starts nothing, and returns 0"
echo "keeper processes now: $(look count pmkeep.exe)"
echo "-> still one keeper"

echo
echo "waiting for the busy program to end; the keeper leaves 2-4 s after it,"
echo "and then the session can end (watched from the host: a Windows program"
echo "would count as a running process itself)..."
wait
start=$(date +%s.%N)
if timeout 30 wineserver -w; then
    echo "the Wine session ended $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after the last ordinary program"
    echo "-> the keeper found itself alone on two timer ticks in a row and left, so the session could end"
else
    echo "the session did not end within 30 s"
fi
