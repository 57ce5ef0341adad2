#!/usr/bin/env bash
# hostopen's own tests: one argument reaches xdg-open as one argument, never
# through a shell, unchanged but for the host of a "file://localhost/" URL;
# any other argument count, or an argument that begins with "-", is a usage
# error.
# xdg-open is a recording stand-in on PATH: no desktop runs here.
set -u
hostopen=$1
emulator=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/xdg-open" <<'REC'
#!/bin/sh
{ printf '%s\0' "$#"; for a; do printf '%s\0' "$a"; done; } >"$(dirname "$0")/../record"
exit 7
REC
chmod +x "$work/bin/xdg-open"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run() { # arguments for hostopen...; sets rc, out, err
    rm -f "$work/record"
    (cd "$work" && PATH="$work/bin:$PATH" timeout 20 $emulator "$hostopen" "$@" >"$work/out" 2>"$work/err")
    rc=$?
}

# One argument: handed on as exactly one argument, byte for byte, except
# that a "file://localhost/" URL goes on as "file:///"; xdg-open's status
# comes back. Pairs: what hostopen gets, what xdg-open must get.
cases=(
    'https://example.com/a?b=1&c=2#frag'                'https://example.com/a?b=1&c=2#frag'
    'file://localhost/home/u/win/c/docs/my%20file.htm'  'file:///home/u/win/c/docs/my%20file.htm'
    'file://localhost/home/u/%C3%A4%20%25.htm#s2'       'file:///home/u/%C3%A4%20%25.htm#s2'
    'FILE://LocalHost/home/u/a.htm'                     'file:///home/u/a.htm'
    'file:///home/u/a.htm'                              'file:///home/u/a.htm'
    'file://localhost'                                  'file://localhost'
    'file://localhostname/a.htm'                        'file://localhostname/a.htm'
    'file://server/share/a.htm'                         'file://server/share/a.htm'
    'a "quoted" \ back\\slash\'                         'a "quoted" \ back\\slash\'
    '$(touch pwned); `touch pwned2` | touch pwned3 > x; *' '$(touch pwned); `touch pwned2` | touch pwned3 > x; *'
    ''                                                  ''
    'not-an-option-'                                    'not-an-option-'
    $'two\nlines\ttab'                                  $'two\nlines\ttab'
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
    arg=${cases[i]} want=${cases[i + 1]}
    run "$arg"
    [ "$rc" -eq 7 ] || fail "[$arg] exit $rc, want xdg-open's 7"
    if [ -f "$work/record" ]; then
        mapfile -d '' got <"$work/record"
        [ "${got[0]}" = 1 ] || fail "[$arg] xdg-open got ${got[0]} arguments"
        [ "${got[1]-}" = "$want" ] || fail "[$arg] xdg-open got [${got[1]-}], want [$want]"
    else
        fail "[$arg] xdg-open did not run"
    fi
done
ls "$work" | grep -q pwned && fail "a shell ran the argument"

# Other counts: usage on standard error, status 2, no opener.
for n in 0 2 3; do
    args=()
    for ((i = 0; i < n; i++)); do args+=("arg$i"); done
    run "${args[@]}"
    [ "$rc" -eq 2 ] || fail "$n arguments: exit $rc, want 2"
    [ -f "$work/record" ] && fail "$n arguments: xdg-open ran"
    grep -qx 'usage: hostopen URL' "$work/err" || fail "$n arguments: no usage line"
done

# An argument that xdg-open could take for an option: refused like a usage
# error, in one line, and xdg-open never runs.
for arg in --help --manual --version - -- -not-an-option '-x y' $'-two\nlines'; do
    run "$arg"
    [ "$rc" -eq 2 ] || fail "[$arg]: exit $rc, want 2"
    [ -f "$work/record" ] && fail "[$arg]: xdg-open ran"
    [ "$(cat "$work/err")" = 'hostopen: an argument that begins with "-" is no URL' ] ||
        fail "[$arg]: standard error is [$(cat "$work/err")]"
    [ -s "$work/out" ] && fail "[$arg]: something on standard output"
done

# No opener on PATH: a failure status, not success.
rm -f "$work/record"
(cd "$work" && PATH=/nonexistent timeout 20 $emulator "$hostopen" x >/dev/null 2>&1)
rc=$?
[ "$rc" -eq 127 ] || fail "missing xdg-open: exit $rc, want 127"

[ "$failures" -eq 0 ] && echo "hostopen: all cases passed"
exit $((failures > 0))
