#!/usr/bin/env bash
# webwrap is a Windows GUI program that imports kernel32 only (no C
# run-time) and finds wine_get_unix_file_name at run time, not as an import.
set -u
objdump=$1 exe=$2
dump=$("$objdump" -p "$exe") || exit 1
rc=0
dlls=$(sed -n 's/.*DLL Name: *//p' <<<"$dump" | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll " ] || { echo "FAIL: imports from [$dlls]"; rc=1; }
grep -q 'Subsystem.*(Windows GUI)' <<<"$dump" || { echo "FAIL: not a GUI program"; rc=1; }
grep -q 'wine_get_unix_file_name' <<<"$dump" && { echo "FAIL: wine_get_unix_file_name imported"; rc=1; }
for fn in GetCommandLineA CreateFileA CreateProcessA GetProcAddress MultiByteToWideChar HeapAlloc ExitProcess; do
    grep -qE "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$fn\$" <<<"$dump" || { echo "FAIL: $fn not imported"; rc=1; }
done
[ $rc -eq 0 ] && echo "imports: $dlls"
exit $rc
