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
echo "-> status $rc, RC=0: every record was read and decoded; an image has no device and no mounted tree, so both stay empty"

echo
echo "\$ cdready --iso --debug demo.iso | grep '^\\['   # the names it tests, as the isofs driver shows them"
"$cdready" --iso --debug "$work/demo.iso" | grep '^\[' || true
echo "-> BAD: not found under a mounted tree, since under --iso there is none; only a real disc counts it (bit 2 for the hidden file, 4 for the other)"

echo
echo "\$ cdready --iso --debug demo.iso | head -12   # the raw records it reads"
"$cdready" --iso --debug "$work/demo.iso" | head -12 || true
echo "-> the Joliet descriptor is found, then the root directory's own records (\".\" has the one-byte name 00)"

echo
echo "\$ cdready --help"
"$cdready" --help && rc=0 || rc=$?
echo "-> status $rc: --help ends the run before any check"
