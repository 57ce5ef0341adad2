#!/usr/bin/env python3
"""Proves the VM harness itself with busybox alone: boot, drivers, CD drives,
an isofs mount of an image made here, loop mounts, the plain user's mount
refusal, and byte-exact stdout/stderr and exit status."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isotools  # noqa: E402
import vm  # noqa: E402

GUEST = r"""
. /harness.sh
run_case modules cat /proc/modules
run_case filesystems cat /proc/filesystems
run_case sr0 stat -c '%F %t:%T' /dev/sr0
mkdir -p /mnt/cd /mnt/loop /mnt/auto
run_case mount_sr0 mount -t iso9660 -r /dev/sr0 /mnt/cd
run_case deep cat /mnt/cd/one/two/three/Deep.txt
run_case fstype stat -f -c '%t' /mnt/cd/one/two/three/Deep.txt
run_case stdev stat -c '%d' /mnt/cd/one/two/three/Deep.txt
run_case rdev sh -c 'echo $((0x$(stat -c %t /dev/sr0) * 256 + 0x$(stat -c %T /dev/sr0)))'
run_case mount_loop mount -t iso9660 -r -o loop /images/loop.iso /mnt/loop
run_case loop_dev sh -c "grep ' /mnt/loop ' /proc/mounts | cut -d' ' -f1"
run_case loop_file cat /mnt/loop/Inside.txt
umount /mnt/cd
echo '/dev/sr0 /mnt/auto iso9660 ro,noauto 0 0' >/etc/fstab
run_case player_id as_player id -u
run_case player_bb_mount as_player /usr/bin/busybox mount -r /mnt/auto
run_case player_ul_mount as_player /usr/bin/mount -r /mnt/auto
run_case root_fstab_mount /usr/bin/mount -r -o unhide /mnt/auto
run_case auto_file cat /mnt/auto/one/two/three/Deep.txt
run_case bytes printf 'a\r\nb\001\377\n'
run_case stderr_only sh -c 'echo to-stderr >&2; exit 3'
run_case bulk sh -c 'i=0; while [ $i -lt 4000 ]; do echo "line $i of the bulk output check"; i=$((i+1)); done'
echo plain-stdout
echo plain-stderr >&2
exit 7
"""


def run(cache, kernel):
    c = vm.Checker()
    with tempfile.TemporaryDirectory(prefix="kernel-harness.") as tmp:
        tree = os.path.join(tmp, "tree")
        isotools.make_tree(tree, {"one/two/three/Deep.txt": "deep content\n",
                                  "Top.txt": "top\n"})
        img = isotools.xorriso(os.path.join(tmp, "cd.iso"), tree, "-R", "-J")
        ltree = os.path.join(tmp, "ltree")
        isotools.make_tree(ltree, {"Inside.txt": "from the loop image\n"})
        limg = isotools.genisoimage(os.path.join(tmp, "loop.iso"), ltree, "-R")

        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"), kernel=kernel)
        machine.add_cdrom(img)
        with open(limg, "rb") as f:
            machine.add_file("/images/loop.iso", f.read())
        res = machine.run(GUEST)
        print("boot and run took %.1f s" % res.elapsed)
        cases = res.cases()

        def case(name):
            return cases.get(name) or vm.Case(name, -1, "", "(no record)")

        c.equal(res.status, 7, "guest script's exit status comes back")
        c.check(res.stdout.endswith(b"plain-stdout\n"), "stdout port carries the script's stdout",
                res.stdout[-200:])
        c.equal(res.stderr, b"plain-stderr\n", "stderr port carries the script's stderr only")
        mods = case("modules").stdout
        for m in vm.MODULES:
            c.check((m + " ") in mods, "module %s loaded" % m, mods)
        c.check("iso9660" in case("filesystems").stdout, "isofs registered")
        c.equal(case("sr0").stdout, "block special file b:0\n", "/dev/sr0 is the IDE CD-ROM",
                repr(case("sr0")))
        c.equal(case("mount_sr0").rc, 0, "mount of /dev/sr0", repr(case("mount_sr0")))
        c.equal(case("deep").stdout, "deep content\n", "file three levels down reads back")
        c.equal(case("fstype").stdout, "9660\n", "statfs type of the mounted disc")
        c.equal(case("stdev").stdout, case("rdev").stdout,
                "st_dev of a file on the disc is st_rdev of /dev/sr0")
        c.equal(case("mount_loop").rc, 0, "loop mount of an image", repr(case("mount_loop")))
        c.check(case("loop_dev").stdout.startswith("/dev/loop"), "loop mount shows /dev/loopN",
                repr(case("loop_dev")))
        c.equal(case("loop_file").stdout, "from the loop image\n", "file on the loop mount")
        c.equal(case("player_id").stdout, "1000\n", "as_player runs as uid 1000",
                repr(case("player_id")))
        c.equal(case("player_bb_mount").rc, 1,
                "busybox mount refuses the plain user with exit code 1",
                repr(case("player_bb_mount")))
        # util-linux 2.38 no longer answers 1 here; cdready's cases rely on both.
        c.equal(case("player_ul_mount").rc, 32,
                "util-linux mount (setuid) refuses the plain user with exit code 32",
                repr(case("player_ul_mount")))
        c.equal(case("root_fstab_mount").rc, 0, "root mounts the fstab entry with -o unhide",
                repr(case("root_fstab_mount")))
        c.equal(case("auto_file").stdout, "deep content\n", "file on the fstab mount")
        c.equal(case("bytes").stdout, "a\r\nb\x01\ufffd\n", "control bytes pass unchanged")
        c.check(b"a\r\nb\x01\xff\n" in res.stdout, "raw 0xff byte passes unchanged")
        se = case("stderr_only")
        c.check(se.rc == 3 and se.stdout == "" and se.stderr == "to-stderr\n",
                "a case's stderr and exit status are framed apart", repr(se))
        bulk = case("bulk").stdout.splitlines()
        c.check(len(bulk) == 4000 and bulk[-1] == "line 3999 of the bulk output check",
                "bulk output (%d bytes) arrives whole" % len(case("bulk").stdout),
                "%d lines, last %r" % (len(bulk), bulk[-1:]))
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True, help="folder that fetch-kernel.sh filled")
    vm.add_kernel_option(ap)
    args = ap.parse_args()
    return run(args.cache, args.kernel)


if __name__ == "__main__":
    vm.main_wrapper(main)
