#!/usr/bin/env bash
# The man pages are clean under `mandoc -Tlint`. They are checked together
# from one folder, where mandoc also finds the pages they refer to each
# other by. mandoc's notice that the machine's own manual database is out of
# date concerns the machine, not the pages, and is left out.
#   man_lint.sh PAGE...
set -u
command -v mandoc >/dev/null || { echo "FAIL: mandoc is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$@" "$work"/
cd "$work" || exit 1
rc=0
for page in *; do
    out=$(mandoc -Tlint "$page" 2>&1)
    status=$?
    out=$(grep -v 'outdated mandoc.db lacks' <<<"$out")
    if [ $status -ne 0 ] || [ -n "$out" ]; then
        echo "FAIL: $page (mandoc -Tlint status $status)"
        [ -n "$out" ] && echo "$out"
        rc=1
    else
        echo "clean: $page"
    fi
done
exit $rc
