#!/usr/bin/env bash
# Fetches one of Debian's kernels, with whatever user space that kernel cannot
# borrow from the machine, and unpacks it into a cache folder for the VM tests;
# nothing is installed on the machine itself.
# Usage: fetch-kernel.sh CACHE_DIR [KERNEL]
#   cloud-amd64 (default)  linux-image-cloud-amd64; the machine's own busybox
#                          and mount serve its guest
#   686                    linux-image-686, a 32-bit kernel: it runs no x86_64
#                          program, so the i386 busybox-static and util-linux
#                          mount (with the libraries mount needs beyond libc)
#                          come along. Needs dpkg's i386 architecture
#                          (scripts/setup.sh adds it).
# A second run with everything already unpacked does nothing.
set -euo pipefail
cache=${1:?usage: fetch-kernel.sh CACHE_DIR [cloud-amd64|686]}
kernel=${2:-cloud-amd64}

case $kernel in
cloud-amd64)
    meta=linux-image-cloud-amd64
    extras=()
    ;;
686)
    meta=linux-image-686:i386
    extras=(busybox-static:i386 mount:i386 libmount1:i386 libblkid1:i386
            libselinux1:i386 libsmartcols1:i386 libpcre2-8-0:i386)
    ;;
*)
    echo "fetch-kernel: unknown kernel $kernel (cloud-amd64 or 686)" >&2
    exit 2
    ;;
esac

if [ -f "$cache/ready" ]; then
    echo "fetch-kernel: $(head -n 1 "$cache/ready") already in $cache"
    exit 0
fi

is_root() { [ "$(id -u)" -eq 0 ]; }

if [[ $meta == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "fetch-kernel: dpkg does not know the i386 architecture (run scripts/setup.sh as root)" >&2
    exit 1
fi

# The meta package holds no kernel: take the versioned image it depends on.
image_package() {
    apt-cache depends "$meta" 2>/dev/null |
        sed -n -E 's/^ *Depends: (linux-image-[^ ]+)$/\1/p' | head -n 1
}
pkg=$(image_package)
if [ -z "$pkg" ] && is_root; then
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
if is_root && id _apt >/dev/null 2>&1; then
    chown _apt "$work"
fi

download() { (cd "$work" && apt-get download -q "$pkg" "${extras[@]}"); }
if ! download; then
    if ! is_root; then
        echo "fetch-kernel: could not download $pkg ${extras[*]}" >&2
        exit 1
    fi
    apt-get update -qq
    download
fi

rm -rf "$cache/root"
for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
vmlinuz=$(ls "$work"/root/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$vmlinuz" ] || { echo "fetch-kernel: $pkg holds no kernel" >&2; exit 1; }
mv "$work/root" "$cache/root"
# The image package first: its name is what a later run reports.
{
    basename "$(ls "$work"/linux-image-*.deb)"
    for deb in "$work"/*.deb; do
        case $(basename "$deb") in linux-image-*) ;; *) basename "$deb" ;; esac
    done
} >"$cache/ready"
echo "fetch-kernel: unpacked $(tr '\n' ' ' <"$cache/ready")into $cache/root"
