#!/usr/bin/env bash
# cdready demo: makes a small image holding one file marked hidden and one
# ordinary file, and shows `cdready --iso` on it (plain and --debug), then --help.
# Usage: demo.sh PREFIX   (PREFIX holds the installed bin/cdready)
set -euo pipefail
prefix=$1
cdready=$prefix/bin/cdready
work=$(mktemp -d /tmp/cdready-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/disc"
echo "setup" >"$work/disc/Setup.exe"
echo "secret" >"$work/disc/Hidden.dat"
genisoimage -quiet -R -J -hidden Hidden.dat -o "$work/demo.iso" "$work/disc"
echo "image: demo.iso with Setup.exe and Hidden.dat (marked hidden)"

echo
echo "\$ cdready --iso demo.iso"
"$cdready" --iso "$work/demo.iso" && rc=0 || rc=$?
echo "(exit status $rc)"

echo
echo "\$ cdready --iso --debug demo.iso | grep '^\\['   # the names it tests, as the isofs driver shows them"
"$cdready" --iso --debug "$work/demo.iso" | grep '^\[' || true

echo
echo "\$ cdready --iso --debug demo.iso | head -12   # the raw records it reads"
"$cdready" --iso --debug "$work/demo.iso" | head -12 || true

echo
echo "\$ cdready --help"
"$cdready" --help
