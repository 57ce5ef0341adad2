#!/usr/bin/env bash
# A Windows program is a GUI program of its format and imports what its
# declaration says: from each of its modules (--some; the C run-time's may
# come on top) or from exactly those (--exact), these functions, and none of
# those after --absent (found at run time, not imported).
#   imports_test.sh OBJDUMP EXE FORMAT MODULES --some|--exact FUNCTION... [--absent FUNCTION...]
# MODULES: the declaration's imports (kernel32 user32 ...), blank- or ;-separated.
set -u
objdump=$1 exe=$2 format=$3 modules=$4 mode=$5
shift 5
dump=$("$objdump" -p "$exe") || exit 1
rc=0
grep -q "file format $format" <<<"$("$objdump" -f "$exe")" || { echo "FAIL: not a $format file"; rc=1; }
grep -q 'Subsystem.*(Windows GUI)' <<<"$dump" || { echo "FAIL: not a GUI program"; rc=1; }
have=$(sed -n 's/.*DLL Name: *//p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
want=$(tr ';' ' ' <<<"$modules" | tr ' ' '\n' | sed '/^$/d; s/$/.dll/' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
case $mode in
--exact) [ "$have" = "$want" ] || { echo "FAIL: imports from [$have], declared [$want]"; rc=1; } ;;
--some)
    for dll in $want; do
        grep -qw "$dll" <<<"$have" || { echo "FAIL: $dll not imported"; rc=1; }
    done ;;
*) echo "usage: imports_test.sh OBJDUMP EXE FORMAT MODULES --some|--exact FUNCTION... [--absent FUNCTION...]"; exit 2 ;;
esac
absent=0
for fn; do
    if [ "$fn" = --absent ]; then absent=1; continue; fi
    if [ $absent -eq 1 ]; then
        grep -q "$fn" <<<"$dump" && { echo "FAIL: $fn imported"; rc=1; }
    else
        grep -qE "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$fn\$" <<<"$dump" || { echo "FAIL: $fn not imported"; rc=1; }
    fi
done
[ $rc -eq 0 ] && echo "imports: $have"
exit $rc
