#!/usr/bin/env bash
# pmkeep in real Wine, headless, in the suite's shared prefix.
#   wine_test.sh CASE   with CASE one of: launcher window rbutton close
#                       second_launcher event_args idle
# Needs PMKEEP_COMMAND (the build tree's pmkeep command), PMKEEP_LIB (its
# module folder) and what tests/wine/wineenv.sh needs.
set -u
source "$(dirname "$0")/../tests/wine/wineenv.sh"
keeper_module=$PMKEEP_LIB/x86_64-windows/pmkeep.exe

launch() { # runs the launcher; sets rc and elapsed
    local start
    start=$(date +%s.%N)
    timeout 30 "$PMKEEP_COMMAND"
    rc=$?
    elapsed=$(seconds_since "$start")
}

keepers() { # number of keeper processes, as Windows programs see them
    wclient count pmkeep.exe
    echo "$out"
}

# Host processes of this prefix whose command line starts with the text:
# a keeper's is only "--event=N" (the launcher writes no program name).
unix_processes() { # prefix-of-command-line
    local p first n=0
    for p in /proc/[0-9]*; do
        first=
        { IFS= read -r -d '' first <"$p/cmdline"; } 2>/dev/null
        [[ "$first" =~ ^$1 ]] || continue
        grep -qzxF "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null && n=$((n + 1))
    done
    echo $n
}
unix_keepers() {
    unix_processes --event=
}

expect_one_keeper() { # context
    local n
    n=$(keepers)
    [ "$n" = 1 ] || fail "$1: $n keeper processes, want 1"
    n=$(unix_keepers)
    [ "$n" = 1 ] || fail "$1: $n keeper processes on the host, want 1"
}

case_launcher() {
    hold_session
    launch
    [ "$rc" -eq 0 ] || fail "launcher exit $rc"
    echo "launcher returned after ${elapsed}s"
    expect_one_keeper "after the launch"
    [ "$(unix_processes '.*pmkeep\.exe$')" = 0 ] || fail "a launcher process is left"
    # Copies that start themselves again would show up a little later.
    sleep 2
    expect_one_keeper "2 s after the launch"
}

case_window() {
    hold_session
    launch
    wclient find
    [ "$rc" -eq 0 ] || fail "find: $out (status $rc)"
    [ "$out" = "found visible=0" ] || fail "find: [$out]"
}

case_rbutton() {
    hold_session
    launch
    wclient rbutton
    [ "$rc" -eq 0 ] && [ "$out" = "answer=0" ] || fail "right button: [$out] (status $rc)"
    wclient find
    [ "$rc" -eq 0 ] || fail "the window went after a right-button press: $out"
}

case_close() {
    hold_session
    launch
    wclient close
    [ "$rc" -eq 0 ] && [ "$out" = "exit=0" ] || fail "close: [$out] (status $rc)"
    [ "$(keepers)" = 0 ] || fail "a keeper is left after WM_CLOSE"
    [ "$(unix_keepers)" = 0 ] || fail "a keeper process is left on the host after WM_CLOSE"
    release_session
    end_session 10 || fail "the session did not end after the keeper closed"
}

case_second_launcher() {
    hold_session
    launch
    expect_one_keeper "first launch"
    # A later launcher returns as soon as it sees the keeper's window.
    launch
    [ "$rc" -eq 0 ] || fail "second launcher exit $rc"
    awk -v e="$elapsed" 'BEGIN { exit !(e < 4.5) }' || fail "second launcher took ${elapsed}s"
    echo "second launcher returned after ${elapsed}s"
    expect_one_keeper "second launch"

    # Several launchers at once in a fresh session: one keeper, all return 0.
    wclient close
    release_session
    end_session 20 || fail "session did not end"
    hold_session
    local pids=() p
    for p in 1 2 3; do
        timeout 30 "$PMKEEP_COMMAND" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do
        wait "$p" || fail "a concurrent launcher exited with $?"
    done
    expect_one_keeper "three launchers at once"

    # A keeper that has gone leaves its event behind for the rest of the
    # session: a later launcher gives it a bounded look, then starts a keeper.
    wclient close
    [ "$out" = "exit=0" ] || fail "close: [$out]"
    [ "$(keepers)" = 0 ] || fail "keeper still running"
    launch
    [ "$rc" -eq 0 ] || fail "launcher on a stale event: exit $rc"
    awk -v e="$elapsed" 'BEGIN { exit !(e >= 5 && e < 12) }' || fail "launcher on a stale event took ${elapsed}s"
    echo "launcher on a stale event returned after ${elapsed}s"
    expect_one_keeper "launch on a stale event"
    wclient find
    [ "$out" = "found visible=0" ] || fail "no window after a launch on a stale event: [$out]"
}

case_event_args() {
    hold_session
    # Keepers started by hand, each with its own command line; %V and %W are
    # two global event handles of the client. Wine's global handles are
    # below 2^31, so the sign is shown by the negative that names no event.
    export WINEDLLPATH=$PMKEEP_LIB
    local module
    module=$(windows_path "$keeper_module")
    local cases=(
        '--event=%V|V=1 W=0 window=1 named=0 exit=0'
        'x--event=%V|V=1 W=0 window=1 named=0 exit=0'
        '--event=%V --event=%W|V=1 W=0 window=1 named=0 exit=0'
        '--event=%Vabc|V=1 W=0 window=1 named=0 exit=0'
        '--event=-%V|V=0 W=0 window=1 named=0 exit=0'
        '--event= +%V|V=1 W=0 window=1 named=0 exit=0'
        'launcher --event=%V|V=1 W=0 window=1 named=0 exit=0'
        '--event=|V=0 W=0 window=1 named=0 exit=0'
        '--event=abc %V|V=0 W=0 window=1 named=0 exit=0'
        '--EVENT=%V|V=0 W=0 window=0 named=1 launcher-exit=0'
    )
    local c pattern want
    for c in "${cases[@]}"; do
        pattern=${c%%|*} want=${c#*|}
        wclient keeper "$module" "$pattern"
        [ "$out" = "$want" ] || fail "[$pattern]: got [$out], want [$want]"
        # The launcher-mode case started a keeper through the event; close it.
        if [ "$pattern" = '--EVENT=%V' ]; then
            wclient close
        fi
    done
}

case_idle() {
    # A keeper started by hand, so that its exit code can be read, and one
    # ordinary program that runs for 4 s.
    export WINEDLLPATH=$PMKEEP_LIB
    local run keeper t_end elapsed_keeper start_ws
    for run in 1 2 3; do
        timeout 60 wine "$keeper_module" --event=0 &
        keeper=$!
        timeout 30 wine "$client" sleep 4
        t_end=$(date +%s.%N)
        wait "$keeper"
        rc=$?
        elapsed_keeper=$(seconds_since "$t_end")
        start_ws=$(date +%s.%N)
        end_session 20 || fail "run $run: wineserver -w did not return"
        echo "run $run: keeper ended ${elapsed_keeper}s after the last ordinary process (exit $rc); session ended $(seconds_since "$start_ws")s later"
        [ "$rc" -eq 0 ] || fail "run $run: keeper exit $rc"
        awk -v e="$elapsed_keeper" 'BEGIN { exit !(e >= 2 && e <= 6) }' ||
            fail "run $run: keeper ended ${elapsed_keeper}s after the last ordinary process"
    done

    # Started by the launcher and alone from the start: ends on the second
    # tick, never the first, and the session ends after it.
    launch
    local t0=$(date +%s.%N) gone=
    for _ in $(seq 1 100); do
        if [ "$(unix_keepers)" = 0 ]; then
            gone=$(seconds_since "$t0")
            break
        fi
        sleep 0.1
    done
    echo "keeper alone from the start ended ${gone:-never}s after the launcher returned"
    [ -n "$gone" ] || fail "the keeper did not end"
    [ -n "$gone" ] && { awk -v e="$gone" 'BEGIN { exit !(e >= 2.5 && e <= 6) }' || fail "keeper alone from the start ended after ${gone}s"; }
    end_session 15 || fail "wineserver -w did not return after the keeper ended"
}

case "${1:-}" in
launcher | window | rbutton | close | second_launcher | event_args | idle) "case_$1" ;;
*) echo "usage: wine_test.sh launcher|window|rbutton|close|second_launcher|event_args|idle"; exit 2 ;;
esac
finish
