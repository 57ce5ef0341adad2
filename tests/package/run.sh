#!/usr/bin/env bash
# The Debian packages, end to end:
#  1. `dpkg-buildpackage -b` (amd64) and `-a i386` (cross, the i386 Wine
#     packages from their unpacked tree) in a copy of the sources, with no
#     network;
#  2. lintian: no errors; warnings and overrides are listed;
#  3. each package holds its target's files only, in Debian's places;
#  4. a throwaway Debian root made by mmdebstrap from Debian's archive: each
#     target's packages are installed there with dpkg and run: `cdready
#     --iso` on an image, tallyd started through its installed path and
#     driven through its socket, the probes, and the pmkeep and
#     brisande-wine-setup commands choosing the module of a 32-bit and a
#     64-bit prefix. The i386 programs run under
#     qemu-i386 from the root itself. The Wine-side packages of both
#     architectures are unpacked side by side (Wine itself is not installed
#     there: it alone would be most of the download).
#   run.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$(cd "$1" && pwd) work=$2
here=$(cd "$(dirname "$0")" && pwd)
suite=bookworm
mirror=http://deb.debian.org/debian

fail() {
    echo "FAIL: $*"
    exit 1
}
step() {
    echo
    echo "== $* ($(date +%T))"
}
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg-buildpackage is fine without, but chroot and unshare are not)"

mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -rf "$work/src" "$work/debs" "$work/root"
mkdir -p "$work/debs"

# The working tree as it stands: tracked files and new ones git does not ignore.
copy_sources() {
    rm -rf "$work/src"
    mkdir "$work/src"
    if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
        (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 -r sh -c '
            for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh | tar --null -T - -cf -) |
            tar -xf - -C "$work/src"
    else
        (cd "$src" && tar --exclude='./build*' --exclude='./.git' -cf - .) | tar -xf - -C "$work/src"
    fi
}

# Each target from a fresh copy; dpkg-buildpackage writes the packages next
# to the source folder.
build() { # name, dpkg-buildpackage arguments...
    local name=$1 start=$SECONDS
    shift
    copy_sources || fail "copying the sources"
    rm -f "$work"/*.deb "$work"/*.ddeb "$work"/*.changes "$work"/*.buildinfo
    if ! (cd "$work/src" && unshare --net env DEB_BUILD_OPTIONS="parallel=$(nproc)" \
            dpkg-buildpackage -b -uc -us "$@") >"$work/build-$name.log" 2>&1; then
        tail -n 40 "$work/build-$name.log"
        fail "dpkg-buildpackage $* (log: $work/build-$name.log)"
    fi
    mv "$work"/*.deb "$work"/*.ddeb "$work"/*.changes "$work"/*.buildinfo "$work/debs/" 2>/dev/null
    echo "built in $((SECONDS - start)) s: $(cd "$work/debs" && ls ./*_"$name".deb | sed 's|^\./||' | tr '\n' ' ')"
}

step "building the amd64 packages (dpkg-buildpackage -b, no network)"
build amd64
step "cross-building the i386 packages (dpkg-buildpackage -b -a i386, no network)"
tree=$(bash "$src/scripts/wine-i386-tree.sh") || fail "no i386 Wine tree (scripts/wine-i386-tree.sh)"
echo "i386 Wine packages from $tree"
build i386 -a i386 -Ppkg.brisande.wine-sysroot

step "lintian"
# Overridden tags are listed too (O:), which makes --fail-on count them:
# errors are judged by the E: lines instead.
lint=$(lintian --fail-on none -I --show-overrides "$work"/debs/*.changes 2>&1) || fail "lintian did not run"
echo "$lint"
grep -q '^E:' <<<"$lint" && fail "lintian reports errors"
echo "lintian: $(grep -c '^E:' <<<"$lint") errors, $(grep -c '^W:' <<<"$lint") warnings, $(grep -c '^O:' <<<"$lint") overridden, $(grep -c '^I:' <<<"$lint") notes"

step "package contents"
python3 "$here/check_debs.py" "$work/debs" || fail "package contents"

step "a throwaway Debian root ($suite from $mirror)"
includes=libc6,libgcc-s1,libstdc++6,libc6:i386,libgcc-s1:i386,libstdc++6:i386,init-system-helpers,qemu-user
key="$suite $mirror $includes"
if [ ! -f "$work/root.tar" ] || [ "$(cat "$work/root.key" 2>/dev/null)" != "$key" ]; then
    rm -rf "$work/root.tar" "$work/root.tar.part" "$work/root.key"
    start=$SECONDS
    mmdebstrap --quiet --variant=essential --format=tar --dpkgopt=force-unsafe-io --architectures=amd64,i386 \
        --include="$includes" "$suite" "$work/root.tar.part" "$mirror" >"$work/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$work/mmdebstrap.log"; fail "mmdebstrap"; }
    mv "$work/root.tar.part" "$work/root.tar"
    echo "$key" >"$work/root.key"
    echo "made in $((SECONDS - start)) s"
else
    echo "kept from an earlier run: $work/root.tar"
fi

iso_tree=$work/iso
rm -rf "$iso_tree"
mkdir -p "$iso_tree/Setup"
echo setup >"$iso_tree/Setup/Setup.exe"
echo readme >"$iso_tree/Read Me.txt"

for arch in amd64 i386; do
    step "installing the $arch packages into the root with dpkg, and running them"
    rm -rf "$work/root"
    mkdir "$work/root"
    tar -xf "$work/root.tar" -C "$work/root" || fail "unpacking the root"
    mkdir -p "$work/root/tmp/debs"
    cp "$work"/debs/*.deb "$work/root/tmp/debs/"
    xorriso -as mkisofs -quiet -R -J -o "$work/root/tmp/disc.iso" "$iso_tree" 2>/dev/null ||
        fail "xorriso"
    # Everything runs in a mount and pid namespace of its own: whatever is
    # left when it ends is killed with it, and no mount reaches the machine.
    unshare --mount --pid --fork --mount-proc --propagation private \
        bash "$here/in_root.sh" "$work/root" "$arch" || fail "the $arch packages in the root"
done
rm -rf "$work/root" "$work/src" "$iso_tree"
echo
echo "package suite passed"
