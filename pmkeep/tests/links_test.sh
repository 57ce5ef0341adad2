#!/usr/bin/env bash
# The Winelib pmkeep links libwine.so.1 and libc.so.6 only, and looks in the
# product's library folder first.
set -u
readelf=$1 so=$2
dyn=$("$readelf" -d "$so") || exit 1
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn" | sort | tr '\n' ' ')
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")
rc=0
[ "$needed" = "libc.so.6 libwine.so.1 " ] || { echo "FAIL: NEEDED is [$needed]"; rc=1; }
case "$runpath" in
/opt/brisande/lib | /opt/brisande/lib:*) ;;
*) echo "FAIL: RUNPATH is [$runpath]"; rc=1 ;;
esac
[ $rc -eq 0 ] && echo "NEEDED: $needed RUNPATH: $runpath"
exit $rc
