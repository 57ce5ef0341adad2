#!/usr/bin/env bash
# hostopen with Debian's real xdg-open (xdg-utils) in its generic mode, as on
# a machine without a desktop environment: a file URL as webwrap writes it,
# for a name with "#" and blanks, must reach the handler that xdg-mime set
# for its type as the exact host path.
#   xdg_open_test.sh HOSTOPEN [EMULATOR]
# Everything xdg-open and xdg-mime read or write lives in a private folder:
# HOME, the XDG folders, and a clean environment (no desktop, no session bus).
set -u
hostopen=$1
emulator=${2:-}
for tool in xdg-open xdg-mime file; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool not installed (xdg-utils, file)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/home" "$work/config" "$work/data/applications" "$work/sysdata" "$work/sysconfig" \
    "$work/bin" "$work/docs/help files"
# The recording handler: its arguments, NUL-separated.
cat >"$work/bin/record" <<'REC'
#!/bin/sh
{ printf '%s\0' "$#"; for a; do printf '%s\0' "$a"; done; } >"$(dirname "$0")/../record"
REC
chmod +x "$work/bin/record"
cat >"$work/data/applications/brisande-record.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Record
Exec=$work/bin/record %f
MimeType=text/html;
EOF

# Generic mode: X-Generic is xdg-utils' own name for "no desktop environment";
# a display name is set (nothing connects to it) because xdg-open asks
# xdg-mime for a handler only when a display is there.
in_private_desktop() {
    env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 \
        XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CONFIG_DIRS="$work/sysconfig" \
        XDG_DATA_DIRS="$work/sysdata" XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home" \
        XDG_CURRENT_DESKTOP=X-Generic DISPLAY=:7391 DBUS_SESSION_BUS_ADDRESS=disabled: \
        timeout 30 "$@"
}

in_private_desktop xdg-mime default brisande-record.desktop text/html || fail "xdg-mime default failed"
[ "$(in_private_desktop xdg-mime query default text/html)" = brisande-record.desktop ] ||
    fail "xdg-mime does not name the recording handler"

file="$work/docs/help files/C# notes.htm"
printf '<!DOCTYPE html>\n<html><head><title>t</title></head><body><p>test</p></body></html>\n' >"$file"
# The URL as webwrap writes it: the path percent-encoded as RFC 3986 asks.
encoded=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="/:@!$&'"'"'()*+,;="))' "$file")
url="file://localhost$encoded"
[[ "$url" == *"help%20files/C%23%20notes.htm" ]] || fail "test URL is [$url]"

# Without hostopen, xdg-open itself takes the localhost form for a missing
# file: what hostopen is there to avoid.
in_private_desktop xdg-open "$url" >"$work/out" 2>&1
rc=$?
[ "$rc" -ne 0 ] && [ ! -f "$work/record" ] ||
    fail "xdg-open opened [$url] by itself (exit $rc): this check no longer shows why hostopen rewrites it"
grep -q 'does not exist' "$work/out" || echo "note: xdg-open said: $(cat "$work/out")"

run() { # url; sets rc and got (what the handler received)
    rm -f "$work/record"
    in_private_desktop $emulator "$hostopen" "$1" >"$work/out" 2>&1
    rc=$?
    got=()
    [ -f "$work/record" ] && mapfile -d '' got <"$work/record"
}

for u in "$url" "$url#section-2" "file://$encoded"; do
    run "$u"
    [ "$rc" -eq 0 ] || fail "[$u]: hostopen exit $rc: $(cat "$work/out")"
    if [ "${#got[@]}" -eq 0 ]; then
        fail "[$u]: the handler did not run"
    elif [ "${got[0]}" != 1 ] || [ "${got[1]}" != "$file" ]; then
        fail "[$u]: the handler got $(printf '[%s] ' "${got[@]:1}"), want [$file]"
    fi
done

[ "$failures" -eq 0 ] && echo "hostopen through xdg-open: all cases passed"
exit $((failures > 0))
