#!/usr/bin/env bash
# Unpacks Debian's 32-bit Wine into a folder, installing nothing: wine32,
# libwine and libwine-dev for i386, of exactly the version of the host's
# wine, with all their i386 dependencies. The 32-bit Winelib build links
# against it (winegcc --sysroot) and the 32-bit Wine can run from it.
#
#   wine-i386-tree.sh [DEST]   unpack when missing; print the tree's folder
#   wine-i386-tree.sh --where  print the folder it would use; fetch nothing
#
# DEST defaults to $BRISANDE_WINE_I386_TREE, else a folder per Wine version
# under /var/cache/brisande (root) or ~/.cache/brisande. The host must have
# the i386 architecture in dpkg and its package lists (scripts/setup.sh).
#
# The tree also holds DEBIAN/shlibs, the packages' shared-library records, so
# that dpkg-shlibdeps -S can name the packages behind its libraries.
#
# Never install these packages on the host: its wine64 would then try to
# start 32-bit parts. The tree follows the merged-/usr layout (lib is a link
# to usr/lib), so that it also serves when only its /usr is mounted.
set -euo pipefail

where_only=0
if [ "${1:-}" = "--where" ]; then
    where_only=1
    shift
fi

fail() {
    echo "wine-i386-tree: $*" >&2
    exit 1
}

version=$(dpkg-query -W -f='${Version}' wine 2>/dev/null) || version=
[ -n "$version" ] || fail "the host has no wine package installed, so there is no version to match"

if [ -n "${1:-}" ]; then
    dest=$1
elif [ -n "${BRISANDE_WINE_I386_TREE:-}" ]; then
    dest=$BRISANDE_WINE_I386_TREE
elif [ "$(id -u)" -eq 0 ]; then
    dest=/var/cache/brisande/wine-i386/$version
else
    dest=${XDG_CACHE_HOME:-$HOME/.cache}/brisande/wine-i386/$version
fi

if [ $where_only -eq 1 ]; then
    echo "$dest"
    exit 0
fi
stamp=$dest/.brisande-wine-i386
if [ -f "$stamp" ]; then
    echo "$dest"
    exit 0
fi

dpkg --print-foreign-architectures | grep -qx i386 ||
    fail "dpkg lacks the i386 architecture: run 'dpkg --add-architecture i386 && apt-get update' (scripts/setup.sh does)"

mkdir -p "$(dirname "$dest")"
exec 9>"$dest.lock"
flock 9
[ -f "$stamp" ] && { echo "$dest"; exit 0; } # another caller finished it meanwhile

pins=("wine32:i386=$version" "libwine:i386=$version" "libwine-dev:i386=$version")
for p in "${pins[@]}"; do
    name=${p%%=*}
    apt-cache madison "$name" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | grep -qxF "$version" ||
        fail "$name $version (the host's wine) is not available from the configured archives; run apt-get update, or upgrade the host's wine to a version that is"
done

work=$(mktemp -d "$(dirname "$dest")/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The whole i386 closure, planned as for an empty system so that nothing the
# host happens to have installed is left out.
plan=$(apt-get -s -o Dir::State::status=/dev/null install --no-install-recommends "${pins[@]}" 2>&1) ||
    fail "apt cannot plan the i386 Wine packages: $(tail -n 3 <<<"$plan")"
mapfile -t debs < <(sed -n 's/^Inst \([^ ]*:i386\) (\([^ ]*\) .*/\1=\2/p' <<<"$plan")
[ ${#debs[@]} -gt 0 ] || fail "apt planned no i386 packages"

mkdir "$work/debs" "$work/root"
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
(cd "$work/debs" && apt-get download -q "${sandbox[@]}" "${debs[@]}" >/dev/null) ||
    fail "apt-get download of ${#debs[@]} i386 packages failed"
mkdir "$work/root/DEBIAN"
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
    # The libraries' dependency information, as a package build folder holds
    # it: dpkg-shlibdeps -S reads it for libraries found in the tree.
    dpkg-deb -I "$deb" shlibs >>"$work/root/DEBIAN/shlibs" 2>/dev/null || true
done

# Merged /usr: the top-level lib, bin and sbin move into usr and become links.
for d in lib bin sbin; do
    [ -d "$work/root/$d" ] && [ ! -L "$work/root/$d" ] || continue
    mkdir -p "$work/root/usr/$d"
    cp -a "$work/root/$d/." "$work/root/usr/$d/"
    rm -rf "${work:?}/root/$d"
    ln -s "usr/$d" "$work/root/$d"
done
[ -e "$work/root/lib" ] || ln -s usr/lib "$work/root/lib"

printf '%s\n' "${debs[@]}" >"$work/root/.brisande-wine-i386"
rm -rf "$dest"
mv "$work/root" "$dest"
echo "$dest"
