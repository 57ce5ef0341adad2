#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root.
# Only what is missing is installed, so a second run is quick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/packages.txt")

# The 32-bit kernel VM and its i386 busybox and mount are downloaded as i386
# packages (never installed), so apt must know the i386 architecture. This
# installs nothing by itself.
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: only root can add the i386 architecture (dpkg --add-architecture i386)" >&2
        exit 1
    fi
    dpkg --add-architecture i386
    need_update=1
fi

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    [ "$need_update" -eq 0 ] || apt-get update -qq
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and only root can install them: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# qemu-system-x86 pulls in a desktop's worth of recommends; none are needed.
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
