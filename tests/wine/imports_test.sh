#!/usr/bin/env bash
# The 32-bit PE pmkeep imports what the Winelib one does, from the same
# Windows modules, the Wine extension included.
set -u
objdump=$1 exe=$2
dump=$("$objdump" -p "$exe") || exit 1
rc=0
grep -q 'file format pei-i386' <<<"$("$objdump" -f "$exe")" || { echo "FAIL: not an i386 PE"; rc=1; }
grep -q 'Subsystem.*(Windows GUI)' <<<"$dump" || { echo "FAIL: not a GUI program"; rc=1; }
for dll in psapi.dll KERNEL32.dll USER32.dll GDI32.dll; do
    grep -qi "DLL Name: $dll" <<<"$dump" || { echo "FAIL: $dll not imported"; rc=1; }
done
for fn in EnumProcesses ConvertToGlobalHandle CreateEventA CreateProcessA GetCommandLineA GetModuleFileNameA \
          SetEvent WaitForMultipleObjects CreateWindowExA DefWindowProcA DestroyWindow GetMessageA \
          RegisterClassA SetTimer ShowWindow wsprintfA GetStockObject; do
    grep -qE "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$fn\$" <<<"$dump" || { echo "FAIL: $fn not imported"; rc=1; }
done
[ $rc -eq 0 ] && grep 'DLL Name' <<<"$dump"
exit $rc
