#!/bin/sh
# Stands in for hostopen in the Wine suites (and for xdg-open behind the
# real hostopen): records its arguments in the folder "rec" beside itself,
# "count" and then one file per argument (1, 2, ...), the folder made whole
# by one rename. POSIX sh: it also runs under busybox in the 32-bit guest.
d=$(dirname "$0")
rm -rf "$d/rec.tmp"
mkdir "$d/rec.tmp" || exit 1
echo $# >"$d/rec.tmp/count"
i=1
for a; do
    printf '%s' "$a" >"$d/rec.tmp/$i"
    i=$((i + 1))
done
mv "$d/rec.tmp" "$d/rec"
