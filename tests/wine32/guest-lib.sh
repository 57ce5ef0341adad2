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
