#!/usr/bin/env python3
"""The 32-bit Wine suite's setup, once per run: the unpacked i386 Wine tree
(scripts/wine-i386-tree.sh), a DESTDIR install of the i386 build under
/opt/brisande, and the player's home with a win32 prefix on an ext4 image.

The image is made once per Wine version and prefix recipe and kept in the
image folder; a later run finds it there and only checks it."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

import winevm
from winevm import vm

# What the i386 install must hold for the suite (paths under the prefix).
INSTALLED = ["bin/pmkeep", "bin/hostopen", "bin/brisande-wine-setup", "lib/brisande/i386-windows/webwrap.exe",
             "lib/brisande/i386-windows/pmkeep.exe", "lib/brisande/i386-unix/pmkeep.exe.so"]

IMAGE_SIZE = 1 << 30  # sparse; a fresh win32 prefix takes about 150 MB


def install(cmake, build, dest):
    """DESTDIR install of the i386 build into dest; returns the prefix's folder."""
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        raise vm.VMError("no i386 build at %s: configure it with "
                         "-DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux.cmake and build it" % build)
    shutil.rmtree(dest, ignore_errors=True)
    env = dict(os.environ, DESTDIR=dest)
    out = subprocess.run([cmake, "--install", build, "--prefix", winevm.INSTALL],
                         env=env, capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise vm.VMError("cmake --install %s failed:\n%s%s" % (build, out.stdout, out.stderr))
    root = dest + winevm.INSTALL
    missing = [p for p in INSTALLED if not os.path.isfile(os.path.join(root, p))]
    if missing:
        raise vm.VMError("the i386 install lacks %s: build %s with BRISANDE_WINE_PROGRAMS=ON"
                         % (", ".join(missing), build))
    return root


def make_home(cache, state, image, install_root):
    """A fresh ext4 image of the player's home with a win32 prefix in ~/.wine."""
    tmp = image + ".tmp"
    with open(tmp, "wb") as f:
        f.truncate(IMAGE_SIZE)
    out = subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "root_owner=%d:%d" % (winevm.UID, winevm.UID),
                          "-L", "player", tmp], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise vm.VMError("mkfs.ext4 failed: %s" % out.stderr)
    start = time.monotonic()
    with winevm.Guest(cache, state, tmp, install_root, snapshot=False, timeout=600) as g:
        g.run("true", timeout=120)
        booted = time.monotonic() - start
        r = g.run("WINEARCH=win32 wine wineboot -i", timeout=300)
        if r.rc != 0:
            raise vm.VMError("wineboot -i failed: %r" % r)
        print("wineboot -i: %.1f s" % r.seconds)
        # Without a display the default driver makes no windows; the null
        # driver does.
        r = g.run("wine reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f && "
                  "timeout 60 wineserver -w", timeout=120)
        if r.rc != 0:
            raise vm.VMError("reg add failed: %r" % r)
        r = g.run("sed -n 's/^#arch=//p' ~/.wine/system.reg; "
                  "ls ~/.wine/drive_c/windows/system32 | wc -l", timeout=30)
        arch, count = (r.text.split() + ["", ""])[:2]
        if arch != "win32" or int(count or 0) < 100:
            raise vm.VMError("the prefix is not a full win32 one: %r" % r)
    print("home image made in %.1f s (boot to the first command %.1f s)" % (time.monotonic() - start, booted))
    os.rename(tmp, image)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True, help="the 686 kernel's cache (fetch-kernel.sh)")
    ap.add_argument("--i386-build", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--state", required=True, help="the suite's folder")
    ap.add_argument("--images", required=True, help="where the home images are kept")
    args = ap.parse_args()

    start = time.monotonic()
    tree = winevm.wine_tree()
    print("i386 Wine tree: %s (%.1f s)" % (tree, time.monotonic() - start))
    os.makedirs(args.state, exist_ok=True)
    t = time.monotonic()
    root = install(args.cmake, args.i386_build, os.path.join(args.state, "install"))
    print("i386 install: %s (%.1f s)" % (root, time.monotonic() - t))

    os.makedirs(args.images, exist_ok=True)
    image = winevm.home_image(args.images)
    if os.path.exists(image):
        print("home image: %s (kept from an earlier run)" % image)
    else:
        for old in glob.glob(os.path.join(args.images, "home-*.img*")):
            os.remove(old)
        state = os.path.join(args.state, "setup")
        winevm.once_more_on_panic(lambda: make_home(args.cache, state, image, root))
        print("home image: %s" % image)
    print("setup: %.1f s" % (time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    vm.main_wrapper(main)
