#!/usr/bin/env bash
# pmkeep in real Wine, headless, in the suite's shared prefix.
#   wine_test.sh CASE   with CASE one of: launcher window rbutton close
#                       second_launcher slow_keeper hidden_keeper names_taken
#                       event_args idle unicode_folder
# Needs PMKEEP_COMMAND (the build tree's pmkeep command), PMKEEP_LIB (its
# module folder) and what tests/wine/wineenv.sh needs.
set -u
source "$(dirname "$0")/../../tests/wine/wineenv.sh"
keeper_module=$PMKEEP_LIB/x86_64-windows/pmkeep.exe

# A keeper stopped by a case is let go again whatever happens, or the
# session could not end.
stopped=
copy=
trap '[ -z "$stopped" ] || kill -CONT "$stopped" 2>/dev/null; release_session
      end_session 30 || echo "the session had to be killed"; rm -f "$wine_output"; [ -z "$copy" ] || rm -rf "$copy"' EXIT

# Times here are printed, not held to: on a busy machine a Wine program may
# start late. What a case checks is what happened and in which order; a
# time-out only guards against a hang (status 124), and one bound tells apart
# a launcher that found what it looked for from one that waited out its
# minute for another keeper's window.
gave_up_after=60 # s: the launcher's wait for another keeper's window
launch() { # [hang guard, s]; runs the launcher; sets rc and elapsed
    local start
    start=$(date +%s.%N)
    timeout "${1:-50}" "$PMKEEP_COMMAND"
    rc=$?
    elapsed=$(seconds_since "$start")
}

keepers() { # number of keeper processes, as Windows programs see them
    wclient count pmkeep.exe
    echo "$out"
}

# Host processes of this prefix whose command line starts with the text:
# a keeper's is only "--event=N" (the launcher writes no program name).
unix_pids() { # prefix-of-command-line
    local p first
    for p in /proc/[0-9]*; do
        first=
        { IFS= read -r -d '' first <"$p/cmdline"; } 2>/dev/null
        [[ "$first" =~ ^$1 ]] || continue
        grep -qzxF "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
    done
}
unix_processes() { # prefix-of-command-line
    unix_pids "$1" | wc -l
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
    # A later launcher returns 0 once it sees the keeper's window (1 had it
    # waited out its minute).
    launch
    [ "$rc" -eq 0 ] || fail "second launcher exit $rc"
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
    # session, but no keeper: a later launcher starts one at once.
    wclient close
    [ "$out" = "exit=0" ] || fail "close: [$out]"
    [ "$(keepers)" = 0 ] || fail "keeper still running"
    launch
    [ "$rc" -eq 0 ] || fail "launcher on a stale event: exit $rc"
    echo "launcher on a stale event returned after ${elapsed}s"
    expect_one_keeper "launch on a stale event"
    wclient find
    [ "$out" = "found visible=0" ] || fail "no window after a launch on a stale event: [$out]"
}

# Starts a launcher in the background and stops its keeper's host process as
# soon as it shows up, before it can make its window: a keeper on a cold
# prefix or a loaded machine. Sets first (the launcher) and stopped.
launch_with_stopped_keeper() {
    local p attempt
    for attempt in 1 2 3 4 5; do
        timeout 150 "$PMKEEP_COMMAND" &
        first=$!
        # The poll runs as a real-time process, ahead of every ordinary one:
        # a warm keeper makes its window soon after it shows up, and on a busy
        # machine an ordinary poll would come too late, again and again. (As
        # root; elsewhere it stays ordinary.)
        chrt -f -p 10 $$ 2>/dev/null
        for _ in $(seq 1 2000); do
            for p in $(pgrep -f -- '^--event='); do
                if grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$p/environ" 2>/dev/null; then
                    kill -STOP "$p" && stopped=$p
                    break 2
                fi
            done
            sleep 0.01
        done
        chrt -o -p 0 $$ 2>/dev/null
        [ -n "$stopped" ] || { fail "no keeper process showed up"; return 1; }
        # On a busy machine a warm keeper can make its window before this
        # poll catches it: that misses the case's set-up, not a fault, and
        # the case starts over in a fresh session. A launcher still waiting
        # is not enough to tell: the keeper may have been stopped between
        # its window and its signal. The window is looked up as well (the
        # server answers that, not the stopped keeper).
        wclient find
        kill -0 "$first" 2>/dev/null && [ "$out" = "no window" ] && return 0
        echo "attempt $attempt: the keeper showed its window before it was stopped; again"
        resume_keeper
        wait "$first"
        wclient close
        release_session
        end_session 30 || { fail "the session did not end after a missed stop"; return 1; }
        hold_session
    done
    fail "the keeper showed its window before it was stopped, 5 times"
    return 1
}

resume_keeper() {
    kill -CONT "$stopped"
    stopped=
}

case_slow_keeper() {
    hold_session
    launch_with_stopped_keeper || return
    local t_stop second start rc_first
    t_stop=$(date +%s.%N)
    # A second launcher meanwhile finds the first one's keeper and waits for
    # its window rather than starting a keeper of its own.
    start=$(date +%s.%N)
    timeout 150 "$PMKEEP_COMMAND" &
    second=$!
    sleep "$(awk -v t="$(seconds_since "$t_stop")" 'BEGIN { d = 10 - t; print (d > 0 ? d : 0) }')"
    kill -0 "$second" 2>/dev/null || fail "the second launcher returned while the keeper was stopped"
    [ "$(unix_keepers)" = 1 ] || fail "$(unix_keepers) keeper processes on the host while the first was stopped"
    echo "keeper stopped for $(seconds_since "$t_stop")s"
    resume_keeper

    wait "$first"
    rc_first=$?
    wait "$second"
    rc=$?
    elapsed=$(seconds_since "$start")
    echo "second launcher returned after ${elapsed}s"
    [ "$rc_first" -eq 0 ] || fail "first launcher exit $rc_first"
    [ "$rc" -eq 0 ] || fail "second launcher exit $rc"
    expect_one_keeper "after the stopped keeper went on"
    sleep 2
    expect_one_keeper "2 s later"
    wclient find
    [ "$out" = "found visible=0" ] || fail "find: [$out]"
}

case_hidden_keeper() {
    hold_session
    launch_with_stopped_keeper || return
    # A keeper that does not show its window within about a minute: a later
    # launcher gives up with 1, and starts no keeper.
    launch 150
    echo "second launcher returned ${rc} after ${elapsed}s"
    [ "$rc" -eq 1 ] || fail "second launcher exit $rc, want 1"
    # Its minute counts its own waits, so it cannot end sooner on any machine.
    awk -v e="$elapsed" -v m="$gave_up_after" 'BEGIN { exit !(e >= m - 2) }' ||
        fail "second launcher gave up after ${elapsed}s"
    [ "$(unix_keepers)" = 1 ] || fail "$(unix_keepers) keeper processes on the host, want 1"
    resume_keeper
    wait "$first"
    rc=$?
    [ "$rc" -eq 0 ] || fail "first launcher exit $rc"
    expect_one_keeper "after the stopped keeper went on"
}

case_names_taken() {
    hold_session
    # Another program holds the name of the launcher's event, or of the
    # keepers' marker, as an object of another kind: the launcher can tell
    # nothing, returns 1 without waiting for a window and starts no keeper.
    local name squatter said
    said=$(mktemp)
    for name in PMKEEP_IsRunning PMKEEP_Keeper; do
        timeout 60 wine "$client" squat "$name" 40 >"$said" 2>&1 &
        squatter=$!
        for _ in $(seq 1 100); do
            [ -s "$said" ] && break
            sleep 0.1
        done
        [ "$(cat "$said")" = holding ] || fail "$name: the name could not be taken: [$(cat "$said")]"
        launch
        [ "$rc" -eq 1 ] || fail "$name taken: launcher exit $rc, want 1"
        echo "$name taken: launcher returned after ${elapsed}s"
        awk -v e="$elapsed" -v m="$gave_up_after" 'BEGIN { exit !(e < m) }' ||
            fail "$name taken: the launcher waited ${elapsed}s, as for a keeper's window"
        [ "$(unix_keepers)" = 0 ] || fail "$name taken: a keeper started"
        kill "$squatter" 2>/dev/null
        wait "$squatter" 2>/dev/null
    done
    rm -f "$said"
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
    # A keeper started by hand, so that its exit code can be read, stays
    # while an ordinary program runs, for several of its 2-second ticks, and
    # leaves by itself once that program has ended.
    export WINEDLLPATH=$PMKEEP_LIB
    local run keeper t_end gone start_ws
    for run in 1 2 3; do
        hold_session
        timeout 60 wine "$keeper_module" --event=0 &
        keeper=$!
        for _ in $(seq 1 30); do
            wclient find
            [ "$out" = "found visible=0" ] && break
            sleep 1
        done
        [ "$out" = "found visible=0" ] || fail "run $run: the keeper shows no window"
        sleep 7
        kill -0 "$keeper" 2>/dev/null || fail "run $run: the keeper left while an ordinary program ran"
        release_session
        t_end=$(date +%s.%N)
        wait "$keeper"
        rc=$?
        gone=$(seconds_since "$t_end")
        start_ws=$(date +%s.%N)
        end_session 20 || fail "run $run: wineserver -w did not return"
        echo "run $run: keeper ended ${gone}s after the last ordinary process (exit $rc; 124: it never did);" \
            "session ended $(seconds_since "$start_ws")s later"
        [ "$rc" -eq 0 ] || fail "run $run: keeper exit $rc"
    done

    # Started by the launcher and alone from the start: it ends, and the
    # session after it.
    launch
    local t0=$(date +%s.%N) until=$((SECONDS + 60))
    gone=
    while [ "$SECONDS" -lt "$until" ]; do
        if [ "$(unix_keepers)" = 0 ]; then
            gone=$(seconds_since "$t0")
            break
        fi
        sleep 0.1
    done
    echo "keeper alone from the start ended ${gone:-never}s after the launcher returned"
    [ -n "$gone" ] || fail "the keeper did not end"
    end_session 15 || fail "wineserver -w did not return after the keeper ended"
}

# The installation copied to a folder whose name the prefix's code page
# (1252) cannot hold: the launcher still finds its own module, and the one
# keeper it starts runs from that folder.
case_unicode_folder() {
    local folder keeper module
    copy=$(mktemp -d)
    folder=$copy/プロ
    mkdir -p "$folder"
    cp -a "$PMKEEP_COMMAND" "$PMKEEP_LIB" "$folder/" || { fail "cannot copy the installation"; return; }
    hold_session
    PMKEEP_COMMAND=$folder/pmkeep launch
    [ "$rc" -eq 0 ] || fail "launcher in $folder: exit $rc"
    expect_one_keeper "launcher in $folder"
    keeper=$(unix_pids --event=)
    module=$(grep -o '/.*/pmkeep\.exe\.so$' "/proc/$keeper/maps" 2>/dev/null | sort -u)
    [ "$module" = "$folder/lib/x86_64-unix/pmkeep.exe.so" ] || fail "the keeper runs [$module]"
    wclient find
    [ "$out" = "found visible=0" ] || fail "find: [$out]"
    wclient close
    [ "$out" = "exit=0" ] || fail "close: [$out]"
}

case "${1:-}" in
launcher | window | rbutton | close | second_launcher | slow_keeper | hidden_keeper | names_taken | event_args | idle | \
    unicode_folder) "case_$1" ;;
*) echo "usage: wine_test.sh launcher|window|rbutton|close|second_launcher|slow_keeper|hidden_keeper|names_taken|event_args|idle|unicode_folder"; exit 2 ;;
esac
finish
