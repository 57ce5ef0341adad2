#!/usr/bin/env python3
"""cdready on the real isofs driver: discs on IDE CD-ROM drives and loop
devices inside the test VM, its own mount of an /etc/fstab mount point as
root and as a plain user (with and without the user option), the /dev scan,
discs with an ISO 9660:1999 descriptor, and the visibility bits 2 and 4;
in the same boot, isocases.py's sessions, Joliet names, descriptor scans
and damaged records. The same table of cases runs for the x86_64 and the
i386 build, and on the 686 kernel."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isocases  # noqa: E402
import isotools  # noqa: E402
import vm  # noqa: E402

LONG = "A" * 70  # longer than the 64 characters Joliet can hold

ODD = '/mnt/odd";$(touch${IFS}/tmp/pwned)`touch${IFS}/tmp/pwned`'

MSG = {
    1: "Unknown error",
    2: "NOHIDDEN:  A hidden file is on the CD but cannot be found on the file system",
    4: "NOJOLIET:  A file is on the CD but cannot be found on the file system",
    64: "Cannot open CD device file to test for problems",
    8: "Could not find the device corresponding to the CD Rom",
    128: "Only root can mount CD device",
    512: "File given is not an ISO device",
}

GUEST = r"""
. /harness.sh
CD=%(cdready)s
mountdev() { awk -v m="$1" '$2 == m { print $1 }' /proc/mounts; }
mkdir -p /mnt/plain /mnt/rr /mnt/joliet /mnt/auto /mnt/nodev /mnt/mis /mnt/hide /mnt/show /mnt/rep
mount -t iso9660 -r /dev/sr0 /mnt/plain
mount -t iso9660 -r /dev/sr1 /mnt/rr
mount -t iso9660 -r /dev/sr2 /mnt/joliet

run_case plain_deep $CD /mnt/plain/one/two/three/deep.txt
run_case plain_root $CD /mnt/plain
run_case rr_deep $CD "/mnt/rr/One/Two/Three/Deep File.txt"
run_case rr_root $CD /mnt/rr
run_case joliet_deep $CD "/mnt/joliet/One/Two/Three/Deep File.txt"
run_case joliet_root $CD /mnt/joliet
# A plain user on a mounted disc: the device node is root's alone.
run_case user_mounted as_player $CD /mnt/plain/top.txt

echo '/dev/sr3 /mnt/auto iso9660 ro,noauto 0 0' >/etc/fstab
# busybox mount refuses a plain user with exit code 1 (as util-linux did
# before 2.21); util-linux 2.38 refuses with 32.
mkdir -p /opt/bbmount
ln -s /usr/bin/busybox /opt/bbmount/mount
run_case nonroot as_player env PATH=/opt/bbmount:/usr/sbin:/usr/bin $CD /mnt/auto
run_case nonroot_ul as_player $CD /mnt/auto
# util-linux lets a user mount an entry with the user option; without it, or
# with nouser, it refuses. /dev/loop7 has no image: every mount of it fails.
mkdir -p /mnt/usr /mnt/nouser /mnt/nodisc /mnt/nodisc_user
cat >>/etc/fstab <<'FSTAB'
/dev/sr3 /mnt/usr iso9660 ro,noauto,user 0 0
/dev/sr3 /mnt/nouser iso9660 ro,noauto,nouser 0 0
/dev/loop7 /mnt/nodisc iso9660 ro,noauto 0 0
/dev/loop7 /mnt/nodisc_user iso9660 ro,noauto,user 0 0
FSTAB
run_case nouser as_player $CD /mnt/nouser
run_case nodisc_root $CD /mnt/nodisc
run_case nodisc_player as_player $CD /mnt/nodisc
run_case nodisc_user as_player $CD /mnt/nodisc_user
mkdir -p /run/mount  # where util-linux records a user's mount, as on any Debian system
run_case user_mounts as_player $CD /mnt/usr
run_case user_mounts_mounts mountdev /mnt/usr
umount /mnt/usr
run_case nonroot_quiet as_player env PATH=/opt/bbmount:/usr/sbin:/usr/bin $CD --quiet /mnt/auto
run_case nonroot_mounts mountdev /mnt/auto
run_case fstab $CD /mnt/auto
run_case fstab_mounts sh -c "awk '\$2 == \"/mnt/auto\" { print \$1, \$3, \$4 }' /proc/mounts | cut -d, -f1"
run_case fstab_ls ls /mnt/auto
umount /mnt/auto

# A mount point whose name a shell would run: only mount may see it.
odd='/mnt/odd";$(touch${IFS}/tmp/pwned)`touch${IFS}/tmp/pwned`'
mkdir -p "$odd"
printf '/dev/sr3 %%s iso9660 ro,noauto 0 0\n' "$odd" >>/etc/fstab
run_case odd $CD "$odd"
run_case odd_pwned ls /tmp/pwned

run_case devnode $CD /dev/sr0

# Discs with an ISO 9660:1999 descriptor beside (or instead of) Joliet.
for k in x_j4 x_1999 x_rr4 g_j4; do
    mkdir -p /mnt/$k
    mount -r -o loop /images/$k.iso /mnt/$k
    run_case ${k}_dev mountdev /mnt/$k
    run_case $k $CD /mnt/$k
    run_case ${k}_ls ls "/mnt/$k/Sub Dir"
    umount /mnt/$k
done

mount -r -o loop /images/mismatch.iso /mnt/mis
run_case mis_dev mountdev /mnt/mis
run_case mismatch $CD /mnt/mis
run_case mis_ls ls /mnt/mis

mount -r -o loop,hide /images/hide.iso /mnt/hide
mount -r -o loop /images/show.iso /mnt/show
run_case hide_dev mountdev /mnt/hide
run_case show_dev mountdev /mnt/show
run_case hide $CD /mnt/hide
run_case show $CD /mnt/show/one
run_case hide_ls ls /mnt/hide

mount -r -o loop,hide /images/replace.iso /mnt/rep
run_case rep_dev mountdev /mnt/rep
run_case replace $CD /mnt/rep/b

mount -r -o loop /images/nodev.iso /mnt/nodev
dev=$(mountdev /mnt/nodev)
mkdir -p /dev/disc
mv "$dev" /dev/disc/cd
run_case nodev_moved ls /dev/disc
run_case nodev $CD /mnt/nodev/one
"""


def images(tmp):
    """Builds every image; returns {name: path} and what the names predict."""
    imgs = {}
    deep_plain = {"one/two/three/deep.txt": "deep\n", "top.txt": "top\n"}
    deep_mixed = {"One/Two/Three/Deep File.txt": "deep\n", "Top Level.TXT": "top\n"}

    def tree(name, files):
        t = os.path.join(tmp, "tree-" + name)
        isotools.make_tree(t, files)
        return t

    def out(name):
        return os.path.join(tmp, name + ".iso")

    imgs["plain"] = isotools.genisoimage(out("plain"), tree("plain", deep_plain))
    imgs["rr"] = isotools.xorriso(out("rr"), tree("rr", deep_mixed), "-R")
    imgs["joliet"] = isotools.xorriso(out("joliet"), tree("joliet", deep_mixed), "-J")
    # cdready mounts this one itself: the hidden file shows in any case, the
    # associated file only thanks to -o unhide, and the long name gives bit 4.
    auto = dict(deep_mixed, **{"Hidden Readme.txt": "hidden\n", "assoc.txt": "assoc\n",
                               LONG + ".txt": "long\n"})
    imgs["auto"] = isotools.genisoimage(out("auto"), tree("auto", auto), "-R", "-J",
                                        "-hidden", "Hidden Readme.txt")
    isotools.set_flags(imgs["auto"], lambda r: r["name"] in ("ASSOC.TXT;1", "assoc.txt"), 0x04)
    # Rock Ridge and Joliet: the kernel shows the Rock Ridge name, the walk
    # reads the Joliet tree, which cut the name to 64 characters.
    imgs["mismatch"] = isotools.xorriso(out("mismatch"), tree("mismatch", {
        "one/readme.txt": "r\n", LONG + ".txt": "long\n"}), "-R", "-J")
    hide = {"one/readme.txt": "r\n", "secret.txt": "s\n"}
    imgs["hide"] = isotools.genisoimage(out("hide"), tree("hide", hide), "-R",
                                        "-hidden", "secret.txt")
    shutil.copy(imgs["hide"], out("show"))
    imgs["show"] = out("show")
    # A missing file recorded before a subdirectory whose hidden file is
    # missing, and one recorded after it.
    imgs["replace"] = isotools.genisoimage(out("replace"), tree("replace", {
        "A" + LONG + ".txt": "1\n", "b/secret.txt": "2\n", "c" + LONG + ".txt": "3\n"}),
        "-R", "-J", "-hidden", "secret.txt")
    imgs["nodev"] = isotools.genisoimage(out("nodev"), tree("nodev", deep_plain), "-R")
    # Joliet followed by an ISO 9660:1999 descriptor (xorriso, in both of its
    # modes), Rock Ridge with a 1999 descriptor and no Joliet, and genisoimage's
    # order, the 1999 descriptor first.
    mixed = tree("mixed", {"Long Mixed Name.txt": "l\n", "Sub Dir/Inner File.TXT": "i\n"})
    imgs["x_j4"] = isotools.xorriso(out("x_j4"), mixed, "-J", "-iso-level", "4")
    subprocess.run([isotools.tool("xorriso"), "-outdev", out("x_1999"), "-joliet", "on",
                    "-compliance", "iso_9660_1999", "-map", mixed, "/"],
                   check=True, capture_output=True)
    imgs["x_1999"] = out("x_1999")
    imgs["x_rr4"] = isotools.xorriso(out("x_rr4"), mixed, "-iso-level", "4")
    imgs["g_j4"] = isotools.genisoimage(out("g_j4"), mixed, "-J", "-iso-level", "4")

    def joliet_name(img, start):
        for r in isotools.records(img):
            if r["tree"] == "joliet" and r["dir"] == "" and r["name"].startswith(start):
                return r["name"]
        raise AssertionError("no Joliet record %s in %s" % (start, img))

    names = {"mismatch": joliet_name(imgs["mismatch"], "AAAA"),
             "auto": joliet_name(imgs["auto"], "AAAA"),
             "replace_a": joliet_name(imgs["replace"], "AAAA"),
             "replace_c": joliet_name(imgs["replace"], "cAAA")}
    flags = {r["name"]: r["flags"] for r in isotools.records(imgs["replace"])}
    assert flags["secret.txt"] & 1 and flags["SECRET.TXT;1"] & 1, "genisoimage -hidden"
    return imgs, names


def report(dev, mnt, mounted, rc):
    s = "DEVICE_NAME=%s\nMOUNT_POINT=%s\nMOUNTED=%d\nRC=%d\n" % (dev, mnt, mounted, rc)
    for bit in sorted(MSG):
        if rc & bit:
            s += MSG[bit] + "\n"
    return s


def expectations(cases, names):
    """(case, exact stdout, exit status, stderr: exact text, a regex, or
    None when the mount command's own words are not ours to check)."""
    def dev(name):
        return cases[name].stdout.strip() if name in cases else "?"

    ok = []
    for kind, drive in (("plain", "/dev/sr0"), ("rr", "/dev/sr1"), ("joliet", "/dev/sr2")):
        for where in ("deep", "root"):
            ok.append(("%s_%s" % (kind, where), report(drive, "/mnt/" + kind, 0, 0), 0, ""))
    return ok + [
        ("user_mounted", report("/dev/sr0", "/mnt/plain", 0, 64), 64,
         "Error opening: /dev/sr0: Permission denied\n"),
        ("nonroot", report("", "", 0, 128), 128, None),
        # util-linux refuses with 32; the entry has no user option.
        ("nonroot_ul", report("", "", 0, 128), 128, None),
        ("nouser", report("", "", 0, 128), 128, None),
        ("nodisc_player", report("", "", 0, 128), 128, None),
        # Any other failure leaves the empty mount point on the root file system.
        ("nodisc_root", report("", "", 0, 512), 512 & 255, None),
        ("nodisc_user", report("", "", 0, 512), 512 & 255, None),
        # A user may not give -o, so only the second try mounts; the device
        # node is root's alone.
        ("user_mounts", report("/dev/sr3", "/mnt/usr", 1, 64), 64,
         re.compile(r"mount: /mnt/usr: must be superuser to use mount\.\n.*"
                    r"\nError opening: /dev/sr3: Permission denied\n\Z", re.S)),
        ("fstab", report("/dev/sr3", "/mnt/auto", 1, 4), 4,
         "Could not find file /mnt/auto/%s\n" % names["auto"]),
        ("nonroot_quiet", "", 128, ""),
        ("odd", report("/dev/sr3", ODD, 1, 4), 4,
         "Could not find file %s/%s\n" % (ODD, names["auto"])),
        ("devnode", report("", "", 0, 512), 512 & 255, ""),
    ] + [
        (k, report(dev(k + "_dev"), "/mnt/" + k, 0, 0), 0, "")
        for k in ("x_j4", "x_1999", "x_rr4", "g_j4")
    ] + [
        ("mismatch", report(dev("mis_dev"), "/mnt/mis", 0, 4), 4,
         "Could not find file /mnt/mis/%s\n" % names["mismatch"]),
        ("hide", report(dev("hide_dev"), "/mnt/hide", 0, 2), 2,
         "Could not find file Hidden /mnt/hide/secret.txt\n"),
        ("show", report(dev("show_dev"), "/mnt/show", 0, 0), 0, ""),
        # The subdirectory's 2 replaces the root's 4, and the walk stops.
        ("replace", report(dev("rep_dev"), "/mnt/rep", 0, 2), 2,
         "Could not find file /mnt/rep/%s\nCould not find file Hidden /mnt/rep/b/secret.txt\n"
         % names["replace_a"]),
        ("nodev", report("", "", 0, 8), 8,
         re.compile(r"Error -1 \(errno \d+\):  could not find a CD device for \[/mnt/nodev/one\]\n\Z")),
    ]


def run(cache, cdready, arch, where, kernel=vm.DEFAULT_KERNEL):
    if not cdready or not os.path.isfile(cdready):
        raise vm.Skip("no %s cdready program in %s: build it first" % (arch, where))
    c = vm.Checker()
    bits = vm.elf_info(cdready)[0]
    if not c.equal(bits, 32 if arch == "i386" else 64, "%s is a %s program" % (cdready, arch)):
        return c.finish()
    with tempfile.TemporaryDirectory(prefix="kernel-cdready.") as tmp:
        imgs, names = images(tmp)
        more, facts = isocases.images(tmp)
        # The drive's plain disc gets a second session (TOP.TXT removed,
        # added.txt added); the cases on /dev/sr0 read its first.
        facts["drive"] = isocases.grow_drive_disc(imgs["plain"], tmp)
        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"), memory="384M", kernel=kernel)
        machine.add_modules(["nls_iso8859_1"])
        for k in ("plain", "rr", "joliet", "auto"):
            machine.add_cdrom(imgs[k])
        for k in ("mismatch", "hide", "show", "replace", "nodev", "x_j4", "x_1999", "x_rr4", "g_j4"):
            with open(imgs[k], "rb") as f:
                machine.add_file("/images/%s.iso" % k, f.read())
        for k, path in more.items():
            with open(path, "rb") as f:
                machine.add_file("/images/%s.iso" % k, f.read())
        guest_bin = "/opt/%s/cdready" % arch
        machine.add_program(cdready, guest_bin)
        res = machine.run(GUEST % {"cdready": guest_bin} + isocases.guest(facts))
        print("%s cdready: boot and cases took %.1f s" % (arch, res.elapsed))
        cases = res.cases()
        c.equal(res.status, 0, "guest script", res.stderr.decode("utf-8", "replace"))
        for name, out, status, err in expectations(cases, names):
            got = cases.get(name)
            if not c.check(got is not None, "%s: case ran" % name):
                continue
            c.equal(got.stdout, out, "%s: report" % name, repr(got))
            c.equal(got.rc, status, "%s: exit status" % name, repr(got))
            if isinstance(err, str):
                c.equal(got.stderr, err, "%s: stderr" % name, repr(got))
            elif err is not None:
                c.check(err.match(got.stderr), "%s: stderr matches %s" % (name, err.pattern),
                        repr(got))
        for k in ("mis_dev", "hide_dev", "show_dev", "rep_dev", "x_j4_dev", "x_1999_dev", "x_rr4_dev",
                  "g_j4_dev"):
            c.check(cases.get(k) and cases[k].stdout.startswith("/dev/loop"),
                    "%s: image on a loop device" % k, repr(cases.get(k)))
        c.equal(cases["nonroot_mounts"].stdout, "", "nonroot: nothing got mounted")
        c.equal(cases["nonroot"].stderr, "mount: permission denied (are you root?)\n" * 2,
                "nonroot: both tries ran busybox mount, whose refusals reach stderr")
        for k in ("nonroot_ul", "nouser", "nodisc_player"):
            c.equal(cases[k].stderr.count("must be superuser to use mount"), 2,
                    "%s: util-linux refused both tries" % k, repr(cases[k]))
        # A user may not give -o: util-linux refuses the first try even on a
        # user entry, and the second fails for want of a disc.
        for k, refusals in (("nodisc_root", 0), ("nodisc_user", 1)):
            c.check(cases[k].stderr.count("mount: /mnt/") == 2
                    and cases[k].stderr.count("must be superuser") == refusals,
                    "%s: both tries ran, %d refused" % (k, refusals), repr(cases[k]))
        c.equal(cases["user_mounts_mounts"].stdout, "/dev/sr3\n",
                "user_mounts: the player's mount took place", repr(cases["user_mounts_mounts"]))
        for k in ("x_j4", "x_1999", "x_rr4", "g_j4"):
            c.equal(cases[k + "_ls"].stdout, "Inner File.TXT\n",
                    "%s: the kernel shows the mixed-case name" % k, repr(cases[k + "_ls"]))
        c.equal(cases["fstab_mounts"].stdout, "/dev/sr3 iso9660 ro\n",
                "fstab: cdready left the disc mounted read-only", repr(cases["fstab_mounts"]))
        c.check("Hidden Readme.txt" in cases["fstab_ls"].stdout,
                "fstab: the hidden file shows on cdready's mount", repr(cases["fstab_ls"]))
        c.check("assoc.txt" in cases["fstab_ls"].stdout,
                "fstab: cdready's mount shows the associated file (-o unhide)",
                repr(cases["fstab_ls"]))
        c.check(cases["odd_pwned"].rc != 0, "odd: nothing but mount ran", repr(cases["odd_pwned"]))
        c.check((LONG + ".txt") in cases["mis_ls"].stdout,
                "mismatch: the kernel shows the Rock Ridge name", repr(cases["mis_ls"]))
        c.check("secret.txt" not in cases["hide_ls"].stdout,
                "hide: -o hide hides the hidden file", repr(cases["hide_ls"]))
        c.check(names["replace_c"] not in cases["replace"].stderr,
                "replace: nothing after the subdirectory is visited")
        c.equal(cases["nodev_moved"].stdout, "cd\n", "nodev: the node lives in /dev/disc only")
        isocases.check(c, cases, facts, report)
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--arch", default="x86_64")
    ap.add_argument("--cdready", help="the cdready binary")
    ap.add_argument("--build", help="a build tree to find cdready in")
    vm.add_kernel_option(ap)
    args = ap.parse_args()
    exe = args.cdready or (vm.find_in_build(args.build, "cdready") if args.build else None)
    return run(args.cache, exe, args.arch, args.cdready or args.build, args.kernel)


if __name__ == "__main__":
    vm.main_wrapper(main)
