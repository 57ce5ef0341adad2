# Sourced by the Wine suites: the fixture's prefix, a headless environment,
# bounded helpers, and a session that is always ended when the test ends.
# Needs WINE_TEST_STATE (the fixture's folder) and WINE_TEST_CLIENT.
WINEPREFIX=$(cat "${WINE_TEST_STATE:?}/prefix.path") || { echo "no Wine prefix: is the fixture set up?"; exit 1; }
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY WINEDLLPATH WINEPATH
client=${WINE_TEST_CLIENT:?}
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Runs the Win32 test client (bounded); its output is in $out, status in $rc.
# The output goes through a file, not a pipe: a wineserver that this call
# happens to start inherits the descriptors and would hold a pipe open.
wine_output=$(mktemp)
wclient() {
    timeout 30 wine "$client" "$@" >"$wine_output" 2>&1
    rc=$?
    out=$(<"$wine_output")
}

# Waits until every process of the session has ended, bounded; kills it
# when it does not end by itself.
end_session() { # seconds
    if ! timeout "${1:-30}" wineserver -w; then
        timeout 30 wineserver -k
        timeout 30 wineserver -w
        return 1
    fi
}

# Keeps the session up with one ordinary Windows program, so that the
# checks meet a warm session and an idle keeper does not leave under them.
holder=
hold_session() {
    timeout 300 wine "$client" sleep 280 >/dev/null 2>&1 &
    holder=$!
    # Wait until the session is up: the holder's first call answers.
    wclient count holder.exe
}
release_session() {
    [ -n "$holder" ] || return 0
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    holder=
}

# Whatever happens, leave no Wine process behind.
trap 'release_session; end_session 30 || echo "the session had to be killed"; rm -f "$wine_output"' EXIT

windows_path() { # unix path -> Z:\... path
    local p=${1//\//\\}
    echo "Z:$p"
}

seconds_since() { # start (date +%s.%N) -> elapsed seconds, two decimals
    awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}

finish() {
    if [ "$failures" -eq 0 ]; then
        echo "all cases passed"
        exit 0
    fi
    echo "$failures failure(s)"
    exit 1
}
