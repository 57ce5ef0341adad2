#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root.
# Only what is missing is installed, so a second run is quick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/packages.txt")

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and only root can install them: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# qemu-system-x86 pulls in a desktop's worth of recommends; none are needed.
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
