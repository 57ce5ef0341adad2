#!/usr/bin/env bash
# webwrap at work: in a throwaway headless Wine prefix, hand a web URL, a
# Windows file name, a file: URL and a crafted argument to webwrap. The
# installed hostopen, found through WINEPATH, hands each to a recording
# xdg-open (there is no desktop here to open them).
#   demo.sh PREFIX   (where `cmake --install` put the tools)
set -uo pipefail
install_prefix=$(cd "${1:?usage: demo.sh PREFIX}" && pwd)
webwrap=$(ls "$install_prefix"/lib*/brisande/x86_64-windows/webwrap.exe "$install_prefix"/lib/*/brisande/x86_64-windows/webwrap.exe 2>/dev/null | head -n 1)
if [ -z "$webwrap" ] || [ ! -x "$install_prefix/bin/hostopen" ] || ! command -v wine >/dev/null; then
    echo "webwrap demo skipped: no installed webwrap or hostopen, or no wine"
    exit 0
fi

work=$(mktemp -d /tmp/webwrap-demo.XXXXXX)
wine_prefix=$(dirname "$0")/../tests/wine/prefix.sh # the same headless prefix the tests use
cleanup() {
    bash "$wine_prefix" cleanup "$work"
    rm -rf "$work"
}
trap cleanup EXIT

echo "making a headless Wine prefix"
bash "$wine_prefix" setup "$work" >/dev/null || { echo "no Wine prefix"; exit 1; }
export WINEPREFIX=$(cat "$work/prefix.path") WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$work/rec" "$WINEPREFIX/drive_c/help"
cat >"$work/rec/xdg-open" <<'REC'
#!/bin/sh
{ printf 'xdg-open got %d argument(s):' "$#"; for a; do printf ' [%s]' "$a"; done; echo; } >>"$(dirname "$0")/log"
REC
chmod +x "$work/rec/xdg-open"
echo '<p>help</p>' >"$WINEPREFIX/drive_c/help/read me.htm"
echo '<p>hilfe</p>' >"$WINEPREFIX/drive_c/help/größe.htm"
echo '<p>notes</p>' >"$WINEPREFIX/drive_c/help/C# notes.htm"
export WINEPATH=$install_prefix/bin PATH=$work/rec:$PATH

show() { # argument as a Windows program would pass it
    : >"$work/rec/log"
    echo
    echo "\$ webwrap $1"
    timeout 30 wine "$webwrap" "$1"
    echo "webwrap exit status: $?"
    for _ in $(seq 1 50); do [ -s "$work/rec/log" ] && break; sleep 0.1; done
    cat "$work/rec/log"
}
show 'https://example.com/manual?page=2&lang=en'
show 'C:\help\read me.htm'
show 'file:///c|/help/read me.htm'
show 'C:\help\größe.htm'
show 'C:\help\C# notes.htm'
show 'file:///C:/help/read me.htm#section-2'
show 'FILE:///c|/help/read me.htm'
show 'https://example.com/a\'
