#!/usr/bin/env bash
# webwrap in real Wine, headless, in the suite's shared prefix, handing its
# argument to a recording hostopen found through WINEPATH (no desktop runs
# here, so the real hostopen would have nothing to open). The cases are the
# table in handoff_cases.tsv (or WEBWRAP_CASES); a few that need more than a
# command line follow it here.
# Needs WEBWRAP_EXE and what tests/wine/wineenv.sh needs.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/wine/wineenv.sh"
cases_file=${WEBWRAP_CASES:-$here/handoff_cases.tsv}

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

# Checks that the percent-decoded path of the URL hostopen got is exactly
# the host path, and names the very file the test made.
check_opens() { # name url host-path made-file
    local why
    why=$(python3 - "$2" "$3" "$4" 2>&1 <<'PY'
import os, sys, urllib.parse
url = sys.argv[1]
want, made = (os.fsencode(a) for a in sys.argv[2:])
parts = urllib.parse.urlsplit(url)
if parts.scheme != "file" or parts.netloc != "localhost":
    print("not a file://localhost URL")
elif not parts.path.isascii():
    print("the path holds bytes that are not encoded")
else:
    path = urllib.parse.unquote_to_bytes(parts.path)
    if path != want:
        print("decodes to %r, want %r" % (path, want))
    elif not os.path.samefile(path, made):
        print("decodes to another file than the one made")
PY
    ) || why="cannot decode: $why"
    [ -z "$why" ] || fail "$1: $why"
}

# Splits a table line at its tabs into the array `fields`, empty fields kept.
split_tabs() { # line
    local rest=$1
    fields=()
    while [[ $rest == *$'\t'* ]]; do
        fields+=("${rest%%$'\t'*}")
        rest=${rest#*$'\t'}
    done
    fields+=("$rest")
}

hold_session
export WINEPATH=$work/bin
host_dir=$WINEPREFIX/dosdevices/c:/webwrap-test
dir_url=file://localhost$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="/:@!$&'"'"'()*+,;="))' "$host_dir")

mapfile -t table <"$cases_file"
for line in "${table[@]}"; do
    split_tabs "$line"
    [ "${fields[0]}" = file ] && echo '<p>test</p>' >"$docs/${fields[1]}"
done

# The short names Wine gives the test files: long name -> short name.
declare -A short
wclient names 'C:\webwrap-test\*'
[ "$rc" -eq 0 ] || fail "cannot list the test folder: $out"
while IFS= read -r entry; do
    [ -n "${entry%%$'\t'*}" ] && short[${entry#*$'\t'}]=${entry%%$'\t'*}
done <<<"$out"

count=0
for line in "${table[@]}"; do
    split_tabs "$line"
    [ "${fields[0]}" = case ] || continue
    if [ "${#fields[@]}" -ne 6 ]; then
        fail "malformed table line: [$line]"
        continue
    fi
    name=${fields[1]} program=${fields[2]} tail=${fields[3]} want=${fields[4]} opens=${fields[5]}
    while [[ $tail =~ \{8\.3:([^}]*)\} ]]; do
        long=${BASH_REMATCH[1]}
        [ -n "${short[$long]-}" ] || { fail "$name: Wine gives [$long] no short name"; continue 2; }
        tail=${tail/"${BASH_REMATCH[0]}"/"${short[$long]}"}
    done
    tail=$(printf '%s' "$tail" | iconv -f UTF-8 -t CP1252) || { fail "$name: tail not in the ANSI code page"; continue; }
    want=${want//\{dir\}/"$dir_url"}
    if [ "$program" = - ]; then
        check "$name" "$tail" "$want"
    else
        check "$name" "$tail" "$want" "$program"
    fi
    [ "$opens" = - ] || [ "${#args[@]}" -lt 2 ] || check_opens "$name" "${args[1]}" "$host_dir/$opens" "$docs/$opens"
    count=$((count + 1))
done
echo "$count table cases run"
[ "$count" -gt 0 ] || fail "no cases in $cases_file"

# A host path that holds quotes, backslashes and blanks: the same prefix
# reached through a symbolic link with such a name. All of them are encoded
# (mktemp's folder names need no encoding).
odd=$work/'odd\" "a\\b c'
ln -s "$WINEPREFIX" "$odd"
odd_url="file://localhost$work/odd%5C%22%20%22a%5C%5Cb%20c/dosdevices/c:/webwrap-test/a.htm"
WINEPREFIX=$odd check "host path with quotes and backslashes" 'C:\webwrap-test\a.htm' "$odd_url"
[ "${#args[@]}" -lt 2 ] ||
    check_opens "host path with quotes and backslashes" "${args[1]}" "$odd/dosdevices/c:/webwrap-test/a.htm" "$docs/a.htm"

# No hostopen to start: the start's error code, and nothing recorded.
WINEPATH=$work/nothing-here webwrap_with 'http://example.com/'
[ "$status" = 2 ] || fail "no hostopen: webwrap exit [$status], want 2"
[ "${#args[@]}" -eq 0 ] || fail "no hostopen: something ran"

finish
