# Sourced by the 32-bit Wine suite's guest commands (busybox sh, as the
# player, in the home's win32 prefix).
client=/job/client.exe
install=/opt/brisande

# The Win32 test client, bounded.
wclient() {
    timeout 30 wine "$client" "$@"
}

# The guest's uptime, in seconds with two decimals, and the time since one.
now() {
    read -r t _ </proc/uptime
    echo "$t"
}
since() { # start
    awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f\n", b - a }'
}

# The first argument of every process's command line, one a line.
first_args() {
    for p in /proc/[0-9]*; do
        tr '\0' '\n' <"$p/cmdline" 2>/dev/null | head -n 1
    done
}
# How many processes have a first argument that matches the pattern.
processes() { # extended regular expression
    first_args | grep -cE -- "$1"
}
# Keepers as the host sees them: a keeper's command line is only
# "--event=N" (its launcher writes no program name).
unix_keepers() {
    processes '^--event='
}

# Keeps the session up with one ordinary Windows program, so that the checks
# meet a warm session and an idle keeper does not leave under them.
hold_session() {
    timeout 600 wine "$client" sleep 590 >/dev/null 2>&1 &
    echo $! >/tmp/holder.pid
    # The first program of a boot reads Wine's files first: 10 to 20 s on
    # an idle machine, much more on a busy one.
    timeout 200 wine "$client" count holder.exe >/dev/null
}
release_session() {
    [ -f /tmp/holder.pid ] || return 0
    kill "$(cat /tmp/holder.pid)" 2>/dev/null
    rm -f /tmp/holder.pid
}

# Waits until the keepers are gone, bounded; prints how long that took, or
# "never".
wait_keepers_gone() { # seconds
    start=$(now)
    i=0
    while [ "$(unix_keepers)" != 0 ]; do
        i=$((i + 1))
        [ "$i" -le $(($1 * 10)) ] || { echo never; return 1; }
        sleep 0.1
    done
    since "$start"
}

# Starts a launcher in the background. When it ends, its status goes to
# /tmp/NAME.rc; the guest's uptime at its start is in /tmp/NAME.start.
launch_bg() { # name
    rm -f "/tmp/$1.rc"
    now >"/tmp/$1.start"
    (timeout 150 "$install/bin/pmkeep"; echo $? >"/tmp/$1.rc.tmp"; mv "/tmp/$1.rc.tmp" "/tmp/$1.rc") \
        >/dev/null 2>&1 &
}
# Waits for a background launcher, bounded; prints "NAME=STATUS" and
# "NAME_time=SECONDS since its start", or "NAME=none" when it did not end.
wait_bg() { # name seconds
    i=0
    while [ ! -f "/tmp/$1.rc" ]; do
        i=$((i + 1))
        [ "$i" -le $(($2 * 10)) ] || { echo "$1=none"; return 1; }
        sleep 0.1
    done
    echo "$1=$(cat "/tmp/$1.rc")"
    echo "$1_time=$(since "$(cat "/tmp/$1.start")")"
}

# Starts a launcher in the background (as "first") and stops its keeper's
# host process as soon as it shows up, before it can make its window: a
# keeper on a cold prefix or a loaded machine. Prints "stopped=PID" and
# the uptime of the stop, or "missed" after five tries. The scan reads each
# process's first argument with the shell's own read (no program per
# process): the emulated CPU gives the keeper about a second to start.
launch_with_stopped_keeper() {
    attempt=1
    while [ "$attempt" -le 5 ]; do
        launch_bg first
        stopped=
        i=0
        while [ -z "$stopped" ] && [ "$i" -lt 3000 ]; do
            for p in /proc/[0-9]*; do
                first=
                read -r first 2>/dev/null <"$p/cmdline"
                case $first in
                --event=*) kill -STOP "${p#/proc/}" && stopped=${p#/proc/} && break ;;
                esac
            done
            i=$((i + 1))
        done
        [ -n "$stopped" ] || { echo "no keeper showed up"; return 1; }
        # A launcher still waiting is not enough to tell: the keeper may have
        # been stopped between its window and its signal. The window is
        # looked up as well (the server answers that, not the stopped keeper).
        if [ ! -f /tmp/first.rc ] && [ "$(wclient find | tr -d '\r')" = "no window" ]; then
            echo "$stopped" >/tmp/stopped.pid
            echo "stopped=$stopped"
            echo "stop_time=$(now)"
            return 0
        fi
        # The keeper showed its window before the scan caught it: start over
        # in a fresh session.
        echo "attempt $attempt: the keeper showed its window before it was stopped; again"
        kill -CONT "$stopped"
        wclient close >/dev/null
        release_session
        timeout 30 wineserver -w
        hold_session
        attempt=$((attempt + 1))
    done
    echo missed
    return 1
}
resume_keeper() {
    [ -f /tmp/stopped.pid ] && kill -CONT "$(cat /tmp/stopped.pid)"
    rm -f /tmp/stopped.pid
}

# Keepers as Windows programs see them, and as the host does.
keepers() {
    echo "windows=$(wclient count pmkeep.exe)"
    echo "unix=$(unix_keepers)"
}
