#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root,
# and unpacks Debian's i386 Wine packages for the 32-bit Winelib build
# (scripts/wine-i386-tree.sh; never installed). Only what is missing is
# done, so a second run is quick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/packages.txt")

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The 32-bit kernel VM, its i386 busybox and mount, and the i386 Wine tree are
# downloaded as i386 packages (never installed), so apt must know the i386
# architecture. That installs nothing by itself.
need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

if [ ${#missing[@]} -gt 0 ] || [ $need_i386 -eq 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        [ ${#missing[@]} -eq 0 ] || echo "setup: these packages are missing and only root can install them: ${missing[*]}" >&2
        [ $need_i386 -eq 0 ] || echo "setup: dpkg lacks the i386 architecture, and only root can add it" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    [ $need_i386 -eq 0 ] || dpkg --add-architecture i386
    apt-get update -qq
    if [ ${#missing[@]} -gt 0 ]; then
        # qemu-system-x86 pulls in a desktop's worth of recommends; none are needed.
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
fi

bash "$here/wine-i386-tree.sh" >/dev/null
