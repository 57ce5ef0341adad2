#!/usr/bin/env bash
# Fetches Debian's cloud kernel package and unpacks it into a cache folder for
# the VM tests; nothing is installed on the machine itself.
# Usage: fetch-kernel.sh CACHE_DIR [PACKAGE]
# A second run with the kernel already unpacked does nothing.
set -euo pipefail
cache=${1:?usage: fetch-kernel.sh CACHE_DIR [PACKAGE]}
meta=${2:-linux-image-cloud-amd64}

if [ -f "$cache/ready" ]; then
    echo "fetch-kernel: $(cat "$cache/ready") already in $cache"
    exit 0
fi

# The meta package holds no kernel: take the versioned image it depends on.
image_package() {
    apt-cache depends "$meta" 2>/dev/null |
        sed -n -E 's/^ *Depends: (linux-image-[^ ]+)$/\1/p' | head -n 1
}
pkg=$(image_package)
if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
    # A fresh machine may not have read the package lists yet.
    apt-get update -qq
    pkg=$(image_package)
fi
if [ -z "$pkg" ]; then
    echo "fetch-kernel: apt knows no image package behind $meta (run apt-get update as root)" >&2
    exit 1
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt drops privileges to _apt for downloads when that user can write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$work"
fi

download() { (cd "$work" && apt-get download -q "$pkg"); }
if ! download; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fetch-kernel: could not download $pkg" >&2
        exit 1
    fi
    apt-get update -qq
    download
fi

deb=$(ls "$work"/*.deb)
rm -rf "$cache/root"
dpkg-deb -x "$deb" "$work/root"
vmlinuz=$(ls "$work"/root/boot/vmlinuz-* | head -n 1)
[ -n "$vmlinuz" ] || { echo "fetch-kernel: $deb holds no kernel" >&2; exit 1; }
mv "$work/root" "$cache/root"
basename "$deb" >"$cache/ready"
echo "fetch-kernel: unpacked $(cat "$cache/ready") into $cache/root"
