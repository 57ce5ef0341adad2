#!/usr/bin/env bash
# webwrap in real Wine, headless, in the suite's shared prefix, handing its
# argument to a recording hostopen found through WINEPATH (no desktop runs
# here, so the real hostopen would have nothing to open).
# Needs WEBWRAP_EXE and what tests/wine/wineenv.sh needs.
set -u
source "$(dirname "$0")/../tests/wine/wineenv.sh"

work=$(mktemp -d)
docs=$WINEPREFIX/drive_c/webwrap-test
trap 'release_session; rm -rf "$work" "$docs"; end_session 30 || echo "the session had to be killed"; rm -f "$wine_output"' EXIT
mkdir -p "$work/bin" "$docs"
cat >"$work/bin/hostopen" <<'REC'
#!/bin/sh
d=$(dirname "$0")
{ printf '%s\0' "$#"; for a; do printf '%s\0' "$a"; done; } >"$d/record.tmp" && mv "$d/record.tmp" "$d/record"
REC
chmod +x "$work/bin/hostopen"
for f in a.htm 'my file.htm' 'ä.htm' '100%.htm'; do echo '<p>test</p>' >"$docs/$f"; done

webwrap=$(windows_path "$WEBWRAP_EXE")

# Runs webwrap with exactly this command-line tail (bytes as given, ANSI),
# behind a quoted program name unless told otherwise; waits for hostopen's
# record. Sets status (webwrap's exit code) and args (what hostopen got).
webwrap_with() { # tail [program-name]
    local name=${2-\"$webwrap\"}
    rm -f "$work/bin/record"
    printf '%s %s' "$name" "$1" >"$work/command"
    wclient run "$webwrap" "$(windows_path "$work/command")"
    status=${out#exit=}
    args=()
    [ "$status" = 0 ] || return
    for _ in $(seq 1 100); do
        [ -f "$work/bin/record" ] && break
        sleep 0.1
    done
    [ -f "$work/bin/record" ] && mapfile -d '' args <"$work/bin/record"
}

# Checks that hostopen got exactly one argument, equal to want.
check() { # name tail want [program-name]
    webwrap_with "$2" "${4-\"$webwrap\"}"
    [ "$status" = 0 ] || fail "$1: webwrap exit [$status]"
    if [ "${#args[@]}" -eq 0 ]; then
        fail "$1: hostopen did not run"
    elif [ "${args[0]}" != 1 ]; then
        fail "$1: hostopen got ${args[0]} arguments: $(printf '[%s] ' "${args[@]:1}")"
    elif [ "${args[1]}" != "$3" ]; then
        fail "$1: hostopen got [${args[1]}], want [$3]"
    fi
}

hold_session
export WINEPATH=$work/bin
host=file://localhost$WINEPREFIX/dosdevices/c:/webwrap-test
ae=$'\xe4' # "ä" in the ANSI code page

check "web URL" 'http://example.com/a?b=1&c=2#top' 'http://example.com/a?b=1&c=2#top'
check "other scheme" 'mailto:someone@example.com' 'mailto:someone@example.com'
check "existing C: file" 'C:\webwrap-test\a.htm' "$host/a.htm"
check "existing C: file, forward slashes" 'c:/webwrap-test/a.htm' "$host/a.htm"
check "file:///c|/" 'file:///c|/webwrap-test/a.htm' "$host/a.htm"
check "file://localhost/c|/" 'file://localhost/c|/webwrap-test/a.htm' "$host/a.htm"
check "file://c|/" 'file://c|/webwrap-test/a.htm' "$host/a.htm"
check "file:///C:/" 'file:///C:/webwrap-test/a.htm' "$host/a.htm"
check "file URL, missing file in an existing folder" 'file:///c|/webwrap-test/new.htm' "$host/new.htm"
check "FILE:// in capitals" 'FILE:///c|/webwrap-test/a.htm' 'FILE:///c|/webwrap-test/a.htm'
check "unconvertible file URL" 'file:///c|/no/such/folder/a.htm' 'file:///c|/no/such/folder/a.htm'
check "UNC file URL" 'file://server/share/a.htm' 'file://server/share/a.htm'
check "bare file://" 'file://' 'file://'
long="file:///c|/$(printf 'a%.0s' $(seq 1 300)).htm"
check "file URL longer than a Windows path" "$long" "$long"
check "missing Windows file" 'C:\webwrap-test\missing.htm' 'C:\webwrap-test\missing.htm'
check "empty command line" '' ''
check "program name only, unquoted" '' '' 'webwrap.exe'
check "unquoted program name" 'C:\webwrap-test\a.htm' "$host/a.htm" 'webwrap.exe'
check "blanks, quoted" '"C:\webwrap-test\my file.htm"' "$host/my file.htm"
check "blanks, unquoted" 'C:\webwrap-test\my file.htm' "$host/my file.htm"
check "blanks in a quoted URL" '"http://example.com/a b"' 'http://example.com/a b'
check "only the first quoted argument" '"http://example.com/a" "http://example.com/b"' 'http://example.com/a'
check "non-ASCII name" "C:\\webwrap-test\\${ae}.htm" "$host/%C3%A4.htm"
check "percent in a name" 'C:\webwrap-test\100%.htm' "$host/100%25.htm"
check "non-ASCII URL, not a host path" "http://example.com/${ae}" 'http://example.com/ä'

# Crafted: backslashes before the closing quote, and before a quote inside.
check "trailing backslash" 'http://example.com/a\' 'http://example.com/a\'
check "two trailing backslashes" 'http://example.com/a\\' 'http://example.com/a\\'
check "trailing backslashes, quoted" '"http://x/a b\\" more' 'http://x/a b\\'
check "backslash then quote" 'http://x/a\" b c' 'http://x/a\'
check "backslashes and blanks" 'x\\ \ "y' 'x\\ \ '

# A host path that holds a quote after backslashes and blanks: the same
# prefix reached through a symbolic link with such a name.
odd=$work/'odd\" "a\\b c'
ln -s "$WINEPREFIX" "$odd"
WINEPREFIX=$odd check "host path with quotes and backslashes" 'C:\webwrap-test\a.htm' \
    "file://localhost$odd/dosdevices/c:/webwrap-test/a.htm"

# No hostopen to start: the start's error code, and nothing recorded.
WINEPATH=$work/nothing-here webwrap_with 'http://example.com/'
[ "$status" = 2 ] || fail "no hostopen: webwrap exit [$status], want 2"
[ "${#args[@]}" -eq 0 ] || fail "no hostopen: something ran"

finish
