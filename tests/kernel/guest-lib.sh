# Helpers for guest scripts (sourced inside the test VM).

# run_case NAME CMD [ARGS...]: runs CMD and writes one framed record to
# stdout: "@@CASE NAME EXIT OUTBYTES ERRBYTES", a newline, then the command's
# stdout and stderr bytes as they were.
run_case() {
    _name=$1
    shift
    "$@" >/tmp/.case.out 2>/tmp/.case.err
    _rc=$?
    echo "@@CASE $_name $_rc $(wc -c </tmp/.case.out) $(wc -c </tmp/.case.err)"
    cat /tmp/.case.out /tmp/.case.err
}

# as_player CMD [ARGS...]: runs CMD as the unprivileged user "player".
as_player() {
    _cmd=""
    for _a in "$@"; do
        _cmd="$_cmd '$(printf '%s' "$_a" | sed "s/'/'\\\\''/g")'"
    done
    su -s /bin/sh player -c "$_cmd"
}
