#!/usr/bin/env bash
# webwrap in real Wine, headless, in the suite's shared prefix, handing its
# argument to a recording hostopen found through WINEPATH (no desktop runs
# here, so the real hostopen would have nothing to open).
#   wine_test.sh handoff       webwrap started with exact command lines: the
#                              table in handoff_cases.tsv (or WEBWRAP_CASES),
#                              then a few cases that need more than that
#   wine_test.sh setup         brisande-wine-setup on the prefix's registry
#   wine_test.sh shellexecute  a Windows program opens URLs and files through
#                              the shell, once brisande-wine-setup has made
#                              webwrap the browser: shellexecute_cases.tsv
#   wine_test.sh unicode       the Unicode table, unicode_cases.tsv, in
#                              prefixes of the code pages 1252, 932 and 1251
#                              and under the C locale
# Needs WEBWRAP_EXE, WEBWRAP_SETUP (the build tree's brisande-wine-setup),
# SHELLOPEN and SHELLOPENW (the ANSI and the Unicode shell test programs)
# and what tests/wine/wineenv.sh needs.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/wine/wineenv.sh"
winereg=$here/../../tests/wine/winereg.py

work=$(mktemp -d)
docs=
# Prefixes of the test's own, each with its own session to end.
own_prefixes=()
end_own_sessions() {
    local p
    for p in "${own_prefixes[@]}"; do
        WINEPREFIX=$p end_session 30 || echo "the session of $p had to be killed"
    done
}
trap 'release_session; end_own_sessions; rm -rf "$work" ${docs:+"$docs"}
      end_session 30 || echo "the session had to be killed"; rm -f "$wine_output"' EXIT
mkdir -p "$work/bin"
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
    wait_record
}

# Waits up to 10 s for what hostopen recorded; sets args (empty for nothing).
wait_record() {
    args=()
    for _ in $(seq 1 100); do
        [ -f "$work/bin/record" ] && break
        sleep 0.1
    done
    [ -f "$work/bin/record" ] && mapfile -d '' args <"$work/bin/record"
}

# Checks that hostopen got exactly one argument, equal to want.
check_args() { # name want
    if [ "${#args[@]}" -eq 0 ]; then
        fail "$1: hostopen did not run"
    elif [ "${args[0]}" != 1 ]; then
        fail "$1: hostopen got ${args[0]} arguments: $(printf '[%s] ' "${args[@]:1}")"
    elif [ "${args[1]}" != "$2" ]; then
        fail "$1: hostopen got [${args[1]}], want [$2]"
    fi
}

# Runs webwrap and checks that hostopen got exactly one argument, equal to want.
check() { # name tail want [program-name]
    webwrap_with "$2" "${4-\"$webwrap\"}"
    [ "$status" = 0 ] || fail "$1: webwrap exit [$status]"
    check_args "$1" "$3"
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

# "file://localhost" and a host folder's path, percent-encoded as webwrap
# writes it.
url_of_dir() { # host path
    echo "file://localhost$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="/:@!$&'"'"'()*+,;="))' "$1")"
}

case_handoff() {
    local cases_file=${WEBWRAP_CASES:-$here/handoff_cases.tsv} host_dir dir_url
    local table line count name program tail want opens long odd odd_url entry
    docs=$WINEPREFIX/drive_c/webwrap-test
    host_dir=$WINEPREFIX/dosdevices/c:/webwrap-test
    dir_url=$(url_of_dir "$host_dir")
    mkdir -p "$docs"
    hold_session
    export WINEPATH=$work/bin

    mapfile -t table <"$cases_file"
    for line in "${table[@]}"; do
        split_tabs "$line"
        [ "${fields[0]}" = file ] && echo '<p>test</p>' >"$docs/${fields[1]}"
    done

    # The short names Wine gives the test files: long name -> short name.
    local -A short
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
}

# brisande-wine-setup from the build tree, which finds the build's webwrap.exe.
run_setup() { # arguments...; sets rc, and the output in $work/setup.out and setup.err
    timeout 120 "$WEBWRAP_SETUP" "$@" </dev/null >"$work/setup.out" 2>"$work/setup.err"
    rc=$?
}

# The keys whose default values brisande-wine-setup sets, and what it sets.
registered_keys=('http\shell\open\command' 'https\shell\open\command' 'ftp\shell\open\command'
                 'mailto\shell\open\command' 'htmlfile\shell\open\command' .htm .html .shtml .xhtml)
webwrap_command="\"$(windows_path "$WEBWRAP_EXE")\" \"%1\""
wine_browser='"C:\windows\system32\winebrowser.exe" "%1"'

# The registry as Wine saves it when the session ends, kept under a name.
save_registry() { # name
    end_session 30 || fail "$1: the session had to be killed"
    cp "$WINEPREFIX/system.reg" "$work/$1.system.reg"
    cp "$WINEPREFIX/user.reg" "$work/$1.user.reg"
}

# The keys of HKEY_CLASSES_ROOT (HKEY_CURRENT_USER's classes marked "user:")
# that differ between two saved registries, as winereg.py diff says.
classes_diff() { # before after
    python3 "$winereg" diff "$work/$1.system.reg" "$work/$2.system.reg"
    python3 "$winereg" diff "$work/$1.user.reg" "$work/$2.user.reg" | sed 's/^/user: /'
}

# Checks the default values of the registered keys in a saved registry.
expect_values() { # saved-name context want...
    local saved=$1 context=$2 got i
    shift 2
    local -a want=("$@")
    mapfile -t got < <(python3 "$winereg" value "$work/$saved.system.reg" "${registered_keys[@]}")
    for i in "${!registered_keys[@]}"; do
        [ "${got[i]-}" = "${want[i]}" ] || fail "$context: ${registered_keys[i]} is [${got[i]-}], want [${want[i]}]"
    done
}

# Checks that only registered keys differ between two saved registries.
expect_only_registered() { # before after context
    local line key
    while IFS= read -r line; do
        key=${line#* }
        case " ${registered_keys[*]} " in
        *" $key "*) [ "${line%% *}" != user: ] && continue ;;
        esac
        fail "$3: $line"
    done < <(classes_diff "$1" "$2")
}

expect_no_change() { # before after context
    local diff
    diff=$(classes_diff "$1" "$2")
    [ -z "$diff" ] || fail "$3: keys were written: $(tr '\n' ' ' <<<"$diff")"
}

case_setup() {
    local ours=$webwrap_command browser='"C:\Program Files\Example Browser\browser.exe" -osint -url "%1"'
    # A run cut short may have left the registration behind.
    run_setup --remove
    [ "$rc" -eq 0 ] || fail "the first --remove: status $rc: $(cat "$work/setup.err")"
    save_registry start

    # Every association is Wine's own or absent here: all are taken over,
    # and no other key of HKEY_CLASSES_ROOT is written.
    run_setup
    [ "$rc" -eq 0 ] && [ ! -s "$work/setup.err" ] && [ ! -s "$work/setup.out" ] ||
        fail "setup: status $rc, said [$(cat "$work/setup.out" "$work/setup.err")]"
    save_registry applied
    expect_values applied "setup" "$ours" "$ours" "$ours" "$ours" "$ours" htmlfile htmlfile htmlfile htmlfile
    expect_only_registered start applied "setup wrote another key"
    echo "setup wrote: $(classes_diff start applied | tr '\n' ' ')"

    # Safe to run twice: the second run writes nothing, not even a key's time.
    run_setup
    [ "$rc" -eq 0 ] && [ ! -s "$work/setup.err" ] || fail "setup again: status $rc: $(cat "$work/setup.err")"
    save_registry again
    expect_no_change applied again "setup again"

    # Wine's own update writes its defaults without overwriting what is there.
    local start
    start=$(date +%s.%N)
    timeout 180 wine wineboot -u >/dev/null 2>&1 || fail "wineboot -u failed"
    save_registry updated
    echo "wineboot -u took $(seconds_since "$start")s"
    expect_values updated "after wineboot -u" "$ours" "$ours" "$ours" "$ours" "$ours" htmlfile htmlfile htmlfile htmlfile

    # A Windows browser installed in the prefix keeps its associations...
    printf 'REGEDIT4\r\n\r\n[HKEY_CLASSES_ROOT\\https\\shell\\open\\command]\r\n@="%s"\r\n\r\n[HKEY_CLASSES_ROOT\\.html]\r\n@="ExampleBrowserHTML"\r\n\r\n[HKEY_CLASSES_ROOT\\ExampleBrowserHTML\\shell\\open\\command]\r\n@="%s"\r\n\r\n' \
        "$(sed 's/\\/\\\\/g; s/"/\\"/g' <<<"$browser")" "$(sed 's/\\/\\\\/g; s/"/\\"/g' <<<"$browser")" >"$work/browser.reg"
    timeout 60 wine reg import "$(windows_path "$work/browser.reg")" >/dev/null 2>&1 || fail "cannot import the browser's keys"
    save_registry browser
    run_setup
    [ "$rc" -eq 0 ] || fail "setup beside a browser: status $rc"
    local said want_said
    said=$(cat "$work/setup.err")
    want_said="brisande-wine-setup: kept https: it starts $browser (--replace takes it over)
brisande-wine-setup: kept .html (type ExampleBrowserHTML): it starts $browser (--replace takes it over)"
    if [ "$said" != "$want_said" ]; then
        fail "setup beside a browser said [$said], want [$want_said]"
        timeout 60 wine cmd /c 'reg query HKCR\https\shell\open\command /ve & reg query HKCR\.html /ve' 2>&1 | tr -d '\r'
    fi
    save_registry kept
    expect_no_change browser kept "setup beside a browser"

    # ...unless the admin asks to replace them; the browser's own type stays.
    run_setup --replace
    [ "$rc" -eq 0 ] && [ ! -s "$work/setup.err" ] || fail "--replace: status $rc: $(cat "$work/setup.err")"
    save_registry replaced
    expect_values replaced "--replace" "$ours" "$ours" "$ours" "$ours" "$ours" htmlfile htmlfile htmlfile htmlfile
    local diff
    diff=$(classes_diff kept replaced | tr '\n' ' ')
    [ "$diff" = "changed .html changed https\shell\open\command " ] || fail "--replace wrote [$diff]"
    [ "$(python3 "$winereg" value "$work/replaced.system.reg" 'ExampleBrowserHTML\shell\open\command')" = "$browser" ] ||
        fail "--replace changed the browser's own type"

    # --remove: Wine's defaults back, in the registered keys only.
    run_setup --remove
    [ "$rc" -eq 0 ] && [ ! -s "$work/setup.err" ] || fail "--remove: status $rc: $(cat "$work/setup.err")"
    save_registry removed
    expect_values removed "--remove" "$wine_browser" "$wine_browser" "$wine_browser" "$wine_browser" "$wine_browser" \
        htmlfile htmlfile - xhtmlfile
    expect_only_registered replaced removed "--remove wrote another key"
    echo "--remove wrote: $(classes_diff replaced removed | tr '\n' ' ')"
    run_setup --remove
    [ "$rc" -eq 0 ] || fail "--remove again: status $rc"
    save_registry removed_again
    expect_no_change removed removed_again "--remove again"
    # What is left of the browser is the test's own: take it away.
    timeout 60 wine reg delete 'HKCR\ExampleBrowserHTML' /f >/dev/null 2>&1

    # Refusals: usage, no prefix, no module for the prefix's architecture.
    local args
    for args in --bogus "--replace --remove" "--remove x"; do
        # shellcheck disable=SC2086
        run_setup $args
        [ "$rc" -eq 2 ] && [ "$(cat "$work/setup.err")" = "usage: brisande-wine-setup [--replace | --remove]" ] ||
            fail "[$args]: status $rc, said [$(cat "$work/setup.err")]"
    done
    WINEPREFIX=$work/none run_setup
    [ "$rc" -eq 1 ] && grep -q "^brisande-wine-setup: $work/none is not a Wine prefix" "$work/setup.err" ||
        fail "no prefix: status $rc, said [$(cat "$work/setup.err")]"
    [ ! -e "$work/none" ] || fail "no prefix: one was made"
    mkdir -p "$work/p32"
    printf 'WINE REGISTRY Version 2\n\n#arch=win32\n' >"$work/p32/system.reg"
    WINEPREFIX=$work/p32 run_setup
    [ "$rc" -eq 1 ] && grep -q "^brisande-wine-setup: no i386 webwrap.exe is installed" "$work/setup.err" ||
        fail "32-bit prefix, no i386 module: status $rc, said [$(cat "$work/setup.err")]"
}

# The shell test program, bounded; its output is in $out, status in $rc.
shellopen() { # way target-file
    timeout 60 wine "$SHELLOPEN" "$1" "$(windows_path "$2")" >"$wine_output" 2>&1
    rc=$?
    out=$(tr -d '\r' <"$wine_output")
}

# Whether the shell test program says that the shell started a program
# (and, for ShellExecuteExA, that it ended with 0).
shell_started() { # way
    case $1 in
    ShellExecuteA) [[ "$out" =~ ^result=([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -gt 32 ] ;;
    ShellExecuteExA) [ "$out" = "ok=1 error=0 exit=0" ] ;;
    start) [ "$out" = exit=0 ] ;;
    esac
}

case_shellexecute() {
    local cases_file=$here/shellexecute_cases.tsv host_dir dir_url table line count=0 name ways way target want opens
    local -a fields
    docs=$WINEPREFIX/drive_c/shell-test
    host_dir=$WINEPREFIX/dosdevices/c:/shell-test
    dir_url=$(url_of_dir "$host_dir")
    run_setup
    [ "$rc" -eq 0 ] && [ ! -s "$work/setup.err" ] || fail "setup: status $rc: $(cat "$work/setup.err")"
    hold_session
    export WINEPATH=$work/bin

    mapfile -t table <"$here/shellexecute_cases.tsv"
    for line in "${table[@]}"; do
        split_tabs "$line"
        if [ "${fields[0]}" = file ]; then
            mkdir -p "$(dirname "$docs/${fields[1]}")"
            echo '<p>test</p>' >"$docs/${fields[1]}"
        fi
    done
    for line in "${table[@]}"; do
        split_tabs "$line"
        [ "${fields[0]}" = case ] || continue
        if [ "${#fields[@]}" -ne 6 ]; then
            fail "malformed table line: [$line]"
            continue
        fi
        name=${fields[1]} ways=${fields[2]} target=${fields[3]} want=${fields[4]} opens=${fields[5]}
        printf '%s' "$target" | iconv -f UTF-8 -t CP1252 >"$work/target" ||
            { fail "$name: target not in the ANSI code page"; continue; }
        want=${want//\{dir\}/"$dir_url"}
        for way in ${ways//,/ }; do
            rm -f "$work/bin/record"
            shellopen "$way" "$work/target"
            if [ "${want:0:1}" = '!' ]; then
                case $way in
                ShellExecuteA) [ "$out" = "result=${want:1}" ] ;;
                ShellExecuteExA) [ "$out" = "ok=0 error=${want:1}" ] ;;
                start) [[ "${out##*$'\n'}" =~ ^exit=[1-9][0-9]*$ ]] ;;
                esac || fail "$name, $way: [$out], want a failure ${want:1}"
                sleep 0.5
                [ ! -f "$work/bin/record" ] || fail "$name, $way: hostopen ran"
                echo "$way [$target]: ${out##*$'\n'}, nothing started"
            else
                # Now and then Wine fails to start a process at all
                # (ShellExecuteExA: 1359, an internal error, whatever the
                # program): such a case runs once more, and says so.
                if ! shell_started "$way"; then
                    echo "note: $name, $way: [$out]; once more"
                    rm -f "$work/bin/record"
                    shellopen "$way" "$work/target"
                fi
                shell_started "$way" || fail "$name, $way: [$out]"
                wait_record
                check_args "$name, $way" "$want"
                [ "$opens" = - ] || [ "${#args[@]}" -lt 2 ] ||
                    check_opens "$name, $way" "${args[1]}" "$host_dir/$opens" "$docs/$opens"
                echo "$way [$target]: $out, hostopen got [${args[1]-}]"
            fi
            count=$((count + 1))
        done
    done
    echo "$count cases run"
    [ "$count" -gt 0 ] || fail "no cases in $cases_file"

    # The package removed from under a registered prefix: the entries name a
    # webwrap.exe that is gone, and the shell reports "file not found";
    # --remove needs no program. A copy of the command and of the program
    # stands for the installed ones, laid out as in the build tree (the
    # command's own module folder, lib, beside it).
    mkdir -p "$work/inst/lib/x86_64-windows"
    cp "$WEBWRAP_SETUP" "$work/inst/brisande-wine-setup"
    cp "$WEBWRAP_EXE" "$work/inst/lib/x86_64-windows/webwrap.exe"
    WEBWRAP_SETUP=$work/inst/brisande-wine-setup run_setup
    [ "$rc" -eq 0 ] || fail "setup from the copy: status $rc: $(cat "$work/setup.err")"
    rm "$work/inst/lib/x86_64-windows/webwrap.exe"
    printf 'http://example.com/' >"$work/target"
    rm -f "$work/bin/record"
    shellopen ShellExecuteA "$work/target"
    [ "$out" = result=2 ] || fail "webwrap.exe gone: ShellExecuteA said [$out], want result=2"
    sleep 0.5
    [ ! -f "$work/bin/record" ] || fail "webwrap.exe gone: hostopen ran"
    release_session
    WEBWRAP_SETUP=$work/inst/brisande-wine-setup run_setup --remove
    [ "$rc" -eq 0 ] || fail "--remove without webwrap.exe: status $rc: $(cat "$work/setup.err")"
    save_registry removed
    expect_values removed "--remove without webwrap.exe" "$wine_browser" "$wine_browser" "$wine_browser" \
        "$wine_browser" "$wine_browser" htmlfile htmlfile - xhtmlfile
}

# The Unicode table (judged by unicode_table.py) in one prefix per code page:
# the suite's own under C.UTF-8 (1252), and copies of it under ja_JP.UTF-8
# (932) and ru_RU.UTF-8 (1251) from locales built for the test; then the
# suite's prefix in a session under the C locale, whose host character set
# holds ASCII alone. The Unicode test program makes each run's calls in one
# start, and a recording hostopen writes what it got.
case_unicode() {
    local cases=$here/unicode_cases.tsv judge=$here/unicode_table.py run prefix acp host_dir start line file
    local -a locale
    bash "$here/../../tests/wine/locales.sh" "$work/locales" || { fail "the locales could not be made"; return; }
    mkdir -p "$work/ubin"
    cp "$here/record-hostopen.sh" "$work/ubin/hostopen"
    run_setup
    [ "$rc" -eq 0 ] && [ ! -s "$work/setup.err" ] || fail "setup: status $rc: $(cat "$work/setup.err")"
    end_session 30 || fail "the session did not end after the setup"

    docs=$WINEPREFIX/drive_c/unicode-test
    while IFS= read -r -d '' file; do
        mkdir -p "$(dirname "$docs/$file")"
        echo '<p>test</p>' >"$docs/$file"
    done < <(python3 "$judge" files "$cases" "$WINEPREFIX/dosdevices/c:/unicode-test")
    for run in 932 1251; do
        start=$(date +%s.%N)
        cp -a "$WINEPREFIX" "$work/p$run" || { fail "cannot copy the prefix"; return; }
        own_prefixes+=("$work/p$run")
        echo "prefix for $run copied in $(seconds_since "$start")s"
    done

    for run in 1252 932 1251 C; do
        case $run in
        1252) prefix=$WINEPREFIX acp=1252 locale=(LC_ALL=C.UTF-8) ;;
        932) prefix=$work/p932 acp=932 locale=(LOCPATH="$work/locales" LC_ALL=ja_JP.UTF-8) ;;
        1251) prefix=$work/p1251 acp=1251 locale=(LOCPATH="$work/locales" LC_ALL=ru_RU.UTF-8) ;;
        C) prefix=$WINEPREFIX acp=1252 locale=(LC_ALL=C) ;;
        esac
        host_dir=$prefix/dosdevices/c:/unicode-test
        python3 "$judge" batch "$cases" "$run" "$webwrap" "$host_dir" "$work/batch.$run" ||
            { fail "run $run: no batch"; continue; }
        start=$(date +%s.%N)
        env "${locale[@]}" WINEPREFIX="$prefix" WINEPATH="$work/ubin" timeout 900 wine "$SHELLOPENW" \
            "$(windows_path "$work/batch.$run")" "$(windows_path "$work/ubin/rec")" 10000 500 \
            >"$work/out.$run" 2>"$work/err.$run"
        rc=$?
        echo "run $run: $(($(wc -l <"$work/out.$run") - 1)) calls in $(seconds_since "$start")s"
        [ "$rc" -eq 0 ] || fail "run $run: the test program ended with $rc: $(tail -n 5 "$work/err.$run")"
        WINEPREFIX=$prefix end_session 30 || fail "run $run: the session had to be killed"
        while IFS= read -r line; do
            case $line in
            FAIL:*) fail "run $run: ${line#FAIL: }" ;;
            *) echo "run $run: $line" ;;
            esac
        done < <(python3 "$judge" check "$cases" "$run" "$work/out.$run" "$host_dir" "$prefix/drive_c/unicode-test" "$acp")
    done
}

case "${1:-}" in
handoff | setup | shellexecute | unicode) "case_$1" ;;
*) echo "usage: wine_test.sh handoff|setup|shellexecute|unicode"; exit 2 ;;
esac
finish
