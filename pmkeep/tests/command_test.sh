#!/usr/bin/env bash
# The installed pmkeep command starts the module that fits the prefix's
# architecture, from either module folder, and refuses with a message and
# status 1 when that module is not installed. A stand-in `wine` records what
# it was asked to start: this test is about the choice, the Wine suites run
# the real thing.
#   command_test.sh PMKEEP_COMMAND OWN_MODULE_FOLDER (relative to bin)
set -u
command=$1 own=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/stub"
cat >"$work/stub/wine" <<'STUB'
#!/bin/sh
echo "wine $* WINEDLLPATH=$WINEDLLPATH" >"$STUB_LOG"
STUB
chmod +x "$work/stub/wine"

install_modules() { # root folder (relative to the install prefix), arch...
    local dir=$1 a
    shift
    for a in "$@"; do
        mkdir -p "$work/inst/$dir/$a-windows" "$work/inst/$dir/$a-unix"
        : >"$work/inst/$dir/$a-windows/pmkeep.exe"
        : >"$work/inst/$dir/$a-unix/pmkeep.exe.so"
    done
}

fail=0
# name | modules (folder:arch,arch) | prefix's system.reg arch line | WINEARCH | want (arch or "refused")
while IFS='|' read -r name modules reg winearch want; do
    [ -n "$name" ] || continue
    rm -rf "$work/inst" "$work/prefix"
    mkdir -p "$work/inst/bin" "$work/prefix"
    cp "$command" "$work/inst/bin/pmkeep"
    for m in $modules; do
        folder=${m%%:*}
        [ "$folder" = own ] && folder=$(realpath -m --relative-to="$work/inst" "$work/inst/bin/$own")
        IFS=, read -r -a arches <<<"${m#*:}"
        install_modules "$folder" "${arches[@]}"
    done
    [ -n "$reg" ] && printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n%s\n' "$reg" >"$work/prefix/system.reg"
    : >"$work/log"
    err=$(env -u WINEDLLPATH PATH="$work/stub:$PATH" STUB_LOG="$work/log" WINEPREFIX="$work/prefix" \
          ${winearch:+WINEARCH=$winearch} sh "$work/inst/bin/pmkeep" 2>&1 >/dev/null)
    rc=$?
    started=$(cat "$work/log")
    if [ "${want#refused}" != "$want" ]; then
        if [ $rc -ne 1 ] || [ -n "$started" ] || ! grep -q "^pmkeep: " <<<"$err"; then
            echo "FAIL $name: want refusal, got status $rc, started [$started], stderr [$err]"
            fail=1
        fi
        continue
    fi
    case $started in
    "wine $work/inst/"*"/$want-windows/pmkeep.exe WINEDLLPATH=$work/inst/"*)
        [ $rc -eq 0 ] || { echo "FAIL $name: status $rc"; fail=1; } ;;
    *)
        echo "FAIL $name: want the $want module, started [$started], status $rc, stderr [$err]"
        fail=1 ;;
    esac
    dll=${started##*WINEDLLPATH=}
    [ -f "$dll/$want-windows/pmkeep.exe" ] || { echo "FAIL $name: WINEDLLPATH $dll lacks the module"; fail=1; }
done <<'CASES'
win32 prefix, both installed|own:i386,x86_64|#arch=win32||i386
win64 prefix, both installed|own:i386,x86_64|#arch=win64||x86_64
win32 prefix, 64-bit module only|own:x86_64|#arch=win32||refused
win64 prefix, 32-bit module only|own:i386|#arch=win64||refused
prefix not made yet, WINEARCH=win32|own:i386,x86_64||win32|i386
system.reg wins over WINEARCH|own:i386,x86_64|#arch=win64|win32|x86_64
multiarch folders (Debian)|lib/i386-linux-gnu/brisande:i386 lib/x86_64-linux-gnu/brisande:x86_64|#arch=win32||i386
multiarch folders, 64-bit prefix|lib/i386-linux-gnu/brisande:i386 lib/x86_64-linux-gnu/brisande:x86_64|#arch=win64||x86_64
unknown architecture|own:i386,x86_64|#arch=win16||refused
CASES
exit $fail
