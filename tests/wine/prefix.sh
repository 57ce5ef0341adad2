#!/usr/bin/env bash
# The Wine suites' fixture: one fresh headless Wine prefix per test run.
#   prefix.sh setup STATE_DIR    makes it and writes its path to STATE_DIR/prefix.path
#   prefix.sh cleanup STATE_DIR  ends its session and removes it
set -u
action=$1 state=$2
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY WINEDLLPATH WINEPATH

remove() { # prefix
    case "$1" in /tmp/brisande-wine.*) ;; *) return ;; esac
    [ -d "$1" ] || return
    WINEPREFIX=$1 timeout 30 wineserver -k 2>/dev/null
    WINEPREFIX=$1 timeout 30 wineserver -w 2>/dev/null
    rm -rf "$1"
}

# A run that was cut short may have left its prefix behind.
[ -f "$state/prefix.path" ] && remove "$(cat "$state/prefix.path")"
rm -f "$state/prefix.path"
[ "$action" = cleanup ] && exit 0

mkdir -p "$state"
WINEPREFIX=$(mktemp -d /tmp/brisande-wine.XXXXXX) || exit 1
export WINEPREFIX
echo "$WINEPREFIX" >"$state/prefix.path"
timeout 180 wine wineboot -i >/dev/null 2>&1 || { echo "wineboot -i failed"; exit 1; }
# Without a display the default driver makes no windows; the null driver does.
timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 ||
    { echo "reg add failed"; exit 1; }
timeout 60 wineserver -w || { echo "wineboot's session did not end"; exit 1; }
echo "prefix ready: $WINEPREFIX"
