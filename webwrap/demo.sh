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

show() { # argument as a Windows program would pass it, explanation
    : >"$work/rec/log"
    echo
    echo "\$ webwrap $1"
    timeout 30 wine "$webwrap" "$1"
    echo "webwrap exit status: $?"
    for _ in $(seq 1 50); do [ -s "$work/rec/log" ] && break; sleep 0.1; done
    cat "$work/rec/log"
    echo "-> $2"
}
show 'https://example.com/manual?page=2&lang=en' "a web URL goes to the host's opener unchanged"
show 'C:\help\read me.htm' "an existing Windows file becomes file://localhost and its host path, percent-encoded (the blank is %20)"
show 'file:///c|/help/read me.htm' "a file URL, even with the old drive bar, names the same host file"
show 'C:\help\größe.htm' "a name outside ASCII is percent-encoded, so that the host gets its UTF-8 bytes"
show 'C:\help\C# notes.htm' "a # in a file name is encoded (%23), so no reader takes it for a fragment"
show 'file:///C:/help/read me.htm#section-2' "a file URL's fragment goes on after the converted path, as it came"
show 'FILE:///c|/help/read me.htm' "FILE:// in capitals is no file URL to webwrap, nor an existing Windows file: it goes on unchanged"
show 'https://example.com/a\' "a backslash at the end goes on as it is, and does not swallow the closing quote"
