#!/usr/bin/env python3
"""cdready on the real udf driver: discs with a UDF tree (genisoimage's UDF
bridge discs, a UDF-only disc made by mkudffs and filled by the kernel)
mounted as UDF, by cdready itself through Debian's fstab line "udf,iso9660"
(as root, as a user in group cdrom, as one outside it) and already mounted
as an automounter would, with and without "unhide"; the same discs mounted
as iso9660 giving the same answer; a file hidden in the UDF tree only, and
names that differ between the UDF and the Joliet tree; every layout that
mkudffs writes for a medium (sparable partitions, virtual allocation
tables), filled as such a disc is filled, against what the udf driver shows
of it; and discs without UDF under the "udf,iso9660" line, where mount
falls back to iso9660 and cdready answers as before. The same table of
cases runs for the x86_64 and the i386 build, and on the 686 kernel."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isotools  # noqa: E402
import test_cdready  # noqa: E402
import udftools  # noqa: E402
import vm  # noqa: E402

report = test_cdready.report

# ASCII names, as software discs mostly have; names outside ASCII are on
# the UDF-only disc below and, for Joliet, on isocases.py's disc.
BRIDGE = {"Setup.exe": "s\n", "Hidden File.txt": "h\n", "Program Files/App/Read Me.txt": "r\n",
          "Mixed Case/UPPER.TXT": "u\n", "Data/deep/er/still/file.dat": "d\n"}

# Filled into the UDF-only disc by the kernel's own udf driver.
UDF_ONLY = {"Setup.exe": "s\n", "Caf\u00e9.txt": "c\n", "\u65e5\u672c\u8a9e.txt": "j\n",
            "N" * 200 + ".txt": "n\n", "a:b*c?.txt": "a\n", "Gone.txt": "g\n",
            "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep.txt": "d\n"}

MANY = ["many/file%03d.txt" % i for i in range(60)]

# Every medium mkudffs formats for, filled with UDF_ONLY as such a disc gets
# its files: the rewritable ones by the udf driver itself in the VM; the
# read-only one and the write-once ones (a virtual allocation table, which
# the driver mounts read-only and only when the image ends at the table) by
# udftools.Writer, as a packet writer leaves them, the table last.
# (case, mkudffs options, image size, "driver" or Writer.write options)
MEDIA = [
    ("hd", ["--media-type=hd"], "3M", "driver"),
    ("dvdram", ["--media-type=dvdram"], "3M", "driver"),
    ("dvdrw", ["--media-type=dvdrw"], "3M", "driver"),
    ("cdrw", ["--media-type=cdrw"], "3M", "driver"),
    ("dvd", ["--media-type=dvd"], "2M", {}),
    ("cdr", ["--media-type=cdr"], "2M", {}),
    ("cdr_150", ["--media-type=cdr", "--udfrev=1.50"], "2M", {"vat_form": "1.50"}),
    ("dvdr", ["--media-type=dvdr"], "2M", {"vat_in_blocks": True}),
    ("bdr", ["--media-type=bdr"], "2M", {}),
    ("cdr_empty", ["--media-type=cdr"], "2M", None),
    ("bdr_empty", ["--media-type=bdr"], "2M", None),
    # A CD-RW whose packet holding the tree was moved to the spare area.
    ("cdrw_moved", ["--media-type=cdrw"], "4M", {"move": True}),
    # A folder whose identifiers take two blocks in one extent; the table
    # sends its second virtual block to a copy with other names. The driver
    # reads the block after the first on the medium.
    ("dvdr_extent", ["--media-type=dvdr"], "2M", {"decoy": True, "extra": MANY}),
]
# Root identifiers damaged on a CD-R written as above: the driver opens
# no name from the damaged one on ("Structure needs cleaning").
# (case, udftools.damage_identifier's how, name)
DAMAGED = [
    ("fid_crc", "crc", "\u65e5\u672c\u8a9e.txt"),
    ("fid_impl_use", "impl_use", "\u65e5\u672c\u8a9e.txt"),
    ("fid_past_end", "past_end", "Gone.txt"),
]
# mkudffs' UDF 1.50 table, in a File Entry with extended attributes, which
# the driver reads from where the attributes are; and a CD-R image left at
# its full size, its last block holding no table. The driver mounts neither.
REFUSED = [
    ("cdr_mkudffs150", ["--media-type=cdr", "--udfrev=1.50"], "2M"),
    ("cdr_uncut", ["--media-type=cdr"], "2M"),
]
WRITE_ONCE = ("cdr", "dvdr", "bdr")

GUEST = r"""
. /harness.sh
CD=%(cdready)s
mountdev() { awk -v m="$1" '$2 == m { print $1 }' /proc/mounts; }
mounted() { awk -v m="$1" '$2 == m { print $1, $3 }' /proc/mounts; }
options() { awk -v m="$1" '$2 == m { print $4 }' /proc/mounts | tr , '\n' | grep -x -E 'ro|unhide' | tr '\n' ' '; }
echo "cdrom:x:24:player" >>/etc/group
echo "stranger:x:1001:1001:stranger:/tmp:/bin/sh" >>/etc/passwd
echo "stranger:x:1001:" >>/etc/group
as_stranger() { su -s /bin/sh stranger -c "$*"; }
mkdir -p /run/mount /media/cdrom0 /media/cdrom1 /media/cdrom2 /media/cdrom3
# As Debian installs a CD drive: root:cdrom, mode 0660.
chgrp cdrom /dev/sr0 /dev/sr1 /dev/sr2 /dev/sr3
chmod 0660 /dev/sr0 /dev/sr1 /dev/sr2 /dev/sr3

# Discs without UDF: once under an iso9660 line, as before, then under
# Debian's line; mount tries udf, fails, and takes iso9660.
for line in iso9660 udf,iso9660; do
    : >/etc/fstab
    for n in 1 2 3; do
        echo "/dev/sr$n /media/cdrom$n $line user,noauto 0 0" >>/etc/fstab
    done
    for n in 1 2 3; do
        run_case "${line%%,*}_sr$n" $CD /media/cdrom$n
        run_case "${line%%,*}_sr${n}_mounted" mounted /media/cdrom$n
        umount /media/cdrom$n
    done
done

# The bridge disc in the drive, Debian's fstab line.
echo '/dev/sr0 /media/cdrom0 udf,iso9660 user,noauto 0 0' >/etc/fstab
# A user in group cdrom: mount refuses "-o unhide" to a user, the second
# try mounts without it, so the file hidden in the UDF tree stays hidden.
run_case player as_player $CD /media/cdrom0
run_case player_mounted mounted /media/cdrom0
run_case player_options options /media/cdrom0
umount /media/cdrom0
# A user outside group cdrom mounts the disc but may not read the drive.
run_case stranger as_stranger $CD /media/cdrom0
umount /media/cdrom0
run_case root $CD /media/cdrom0
run_case root_mounted mounted /media/cdrom0
run_case root_options options /media/cdrom0
run_case root_ls ls /media/cdrom0
umount /media/cdrom0

# Already mounted, as an automounter does: as UDF with and without
# unhide, and as iso9660 with unhide. One image copy per mount: a second
# loop mount of one file would reuse the first and its options.
for k in bridge ju renamed; do
    for m in udf udf_unhide iso9660_unhide; do
        mkdir -p /mnt/$k-$m
        case $m in
        udf) o="-t udf -o loop" ;;
        udf_unhide) o="-t udf -o loop,unhide" ;;
        iso9660_unhide) o="-t iso9660 -o loop,unhide" ;;
        esac
        mount -r $o /images/$k-$m.iso /mnt/$k-$m
        run_case ${k}_${m}_dev mountdev /mnt/$k-$m
        run_case ${k}_${m} $CD "/mnt/$k-$m/Program Files/App"
    done
done
run_case renamed_udf_ls ls "/mnt/renamed-udf/Program Files/App"
run_case renamed_iso9660_ls ls "/mnt/renamed-iso9660_unhide/Program Files/App"
run_case renamed_udf_debug $CD --debug /mnt/renamed-udf

# A UDF-only disc, filled by the udf driver itself; one file deleted again
# leaves a deleted identifier behind.
mkdir -p /mnt/fill /media/udfonly
mount -t udf -o loop /images/udfonly.img /mnt/fill
cp -a /src/. /mnt/fill/
rm /mnt/fill/Gone.txt
umount /mnt/fill
echo '/images/udfonly.img /media/udfonly udf,iso9660 loop,noauto 0 0' >>/etc/fstab
run_case udfonly $CD /media/udfonly
run_case udfonly_mounted sh -c "awk '\$2 == \"/media/udfonly\" { print \$3 }' /proc/mounts"
run_case udfonly_dev mountdev /media/udfonly
run_case udfonly_ls sh -c 'cd /media/udfonly && for f in *; do echo "$f"; done'
run_case udfonly_debug $CD --debug /media/udfonly
umount /media/udfonly

# Every medium mkudffs formats for: the rewritable ones filled by the
# driver (a file deleted again leaves a deleted identifier), then each one
# mounted by cdready through its fstab line, as the drive's line would.
for k in %(fill)s; do
    mkdir -p /mnt/fill-$k
    mount -t udf -o loop /images/$k.img /mnt/fill-$k
    cp -a /src/. /mnt/fill-$k/
    rm /mnt/fill-$k/Gone.txt
    umount /mnt/fill-$k
done
for k in %(media)s %(refused)s; do
    mkdir -p /media/$k
    echo "/images/$k.img /media/$k udf,iso9660 loop,noauto 0 0" >>/etc/fstab
done
for k in %(media)s; do
    run_case media_$k $CD /media/$k
    run_case media_${k}_shown sh -c "awk -v m=/media/$k '\$2 == m { print \$1, \$3 }' /proc/mounts
        cd /media/$k && find . -type f | sort"
    run_case media_${k}_debug $CD --debug /media/$k
    umount /media/$k
done
for k in %(refused)s; do
    run_case media_$k $CD /media/$k
    run_case media_${k}_mounted mounted /media/$k
done
# Hidden files on a CD-R, the disc mounted without unhide as an
# automounter mounts it.
mkdir -p /mnt/cdr-hidden
mount -r -t udf -o loop /images/cdr_hidden.img /mnt/cdr-hidden
run_case cdr_hidden_dev mountdev /mnt/cdr-hidden
run_case cdr_hidden $CD /mnt/cdr-hidden
# A disc of two UDF sessions, the second from block 400, mounted at each:
# the driver looks for the anchor 256 blocks into the session it is given.
mkdir -p /mnt/udf-s0 /mnt/udf-s400
mount -r -t udf -o loop /images/sessions-0.img /mnt/udf-s0
mount -r -t udf -o loop,session=400 /images/sessions-400.img /mnt/udf-s400
for k in s0 s400; do
    run_case sessions_${k}_shown sh -c "awk -v m=/mnt/udf-$k '\$2 == m { print \$4 }' /proc/mounts
        cd /mnt/udf-$k && find . -type f | sort"
    run_case sessions_${k} $CD --debug /mnt/udf-$k
done
# The CD-R written above, zeros after its table: the driver mounts it only
# when the mount names the table's block as the last one (lastblock=).
mkdir -p /mnt/cdr-lastblock
mount -r -t udf -o loop,lastblock=%(lastblock)s /images/cdr_padded.img /mnt/cdr-lastblock
run_case cdr_lastblock_shown sh -c "awk -v m=/mnt/cdr-lastblock '\$2 == m { print \$4 }' /proc/mounts
    cd /mnt/cdr-lastblock && find . -type f | sort"
run_case cdr_lastblock $CD --debug /mnt/cdr-lastblock
# Damaged identifiers, the discs mounted as an automounter mounts them.
for k in %(damaged)s; do
    mkdir -p /mnt/$k
    mount -r -t udf -o loop /images/$k.img /mnt/$k
    run_case ${k}_dev mountdev /mnt/$k
    run_case ${k}_open cat /mnt/$k/Setup.exe "/mnt/$k/%(japanese)s"
    run_case $k $CD /mnt/$k
done
"""


def debian_like(tmp):
    """A boot disc laid out as Debian's installer discs are: Rock Ridge and
    Joliet with long names, El Torito for BIOS and EFI, an appended EFI
    partition, the "debian" link to the disc's own top."""
    src = os.path.join(tmp, "tree-debian")
    isotools.make_tree(src, {
        "README.txt": "r\n", ".disk/info": "Debian GNU/Linux 12 \"Bookworm\"\n",
        "dists/bookworm/Release": "x\n", "dists/bookworm/main/binary-amd64/Release": "x\n",
        "pool/main/b/base-files/base-files_12.4+deb12u8_amd64.deb": "x\n",
        "install.amd/vmlinuz": "k\n", "isolinux/isolinux.bin": b"\xfa" * 2048,
        "boot/grub/efi.img": b"\0" * 65536, "md5sum.txt": "x\n"})
    os.symlink(".", os.path.join(src, "debian"))
    out = os.path.join(tmp, "debian.iso")
    subprocess.run([isotools.tool("xorriso"), "-as", "mkisofs", "-quiet", "-r", "-J", "-joliet-long",
                    "-V", "Debian 12 amd64 n", "-o", out,
                    "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
                    "-boot-load-size", "4", "-boot-info-table", "-eltorito-alt-boot",
                    "-e", "boot/grub/efi.img", "-no-emul-boot",
                    "-append_partition", "2", "0xef", os.path.join(src, "boot/grub/efi.img"), src],
                   check=True, capture_output=True)
    return out


def two_sessions(out, start=400, blocks=2048):
    """A UDF disc of two sessions: Old.txt and Both.txt in the first, New.txt
    and Both.txt in the second, which mkudffs lays out from block `start`."""
    first, second = out + ".1", out + ".2"
    subprocess.run(["truncate", "-s", str(start * 2048), first], check=True)
    subprocess.run(["truncate", "-s", str(blocks * 2048), second], check=True)
    for path, opts in ((first, []), (second, ["--startblock=%d" % start])):
        subprocess.run([isotools.tool("mkudffs"), "--media-type=hd", "--blocksize=2048"] + opts + [path],
                       check=True, capture_output=True)
    udftools.Writer(first).write(["Old.txt", "Both.txt"])
    udftools.Writer(second, session=start).write(["New.txt", "Both.txt"])
    with open(first, "rb") as a, open(second, "rb") as b, open(out, "wb") as f:
        f.write(a.read()[:start * 2048] + b.read()[start * 2048:])
    return out


def images(tmp):
    imgs = {}
    earlier, names = test_cdready.images(tmp)
    imgs["plain"], imgs["auto"] = earlier["plain"], earlier["auto"]
    imgs["debian"] = debian_like(tmp)
    src = os.path.join(tmp, "tree-bridge")
    isotools.make_tree(src, BRIDGE)
    for k, opts in (("bridge", ["-J", "-R", "-udf"]), ("ju", ["-J", "-udf"]), ("renamed", ["-J", "-udf"])):
        imgs[k] = isotools.genisoimage(os.path.join(tmp, k + ".iso"), src, *opts)
        # genisoimage's -hidden marks only the ISO 9660 and Joliet records.
        assert udftools.set_characteristics(imgs[k], lambda r: r["name"] == "Hidden File.txt",
                                            udftools.HIDDEN) == 1
    # genisoimage copies the Joliet names into the UDF tree: a different
    # UDF name is patched in.
    assert udftools.rename(imgs["renamed"], lambda r: r["name"] == "Read Me.txt", "Read-Me.txt") == 1
    out = os.path.join(tmp, "udfonly.img")
    subprocess.run(["truncate", "-s", "8M", out], check=True)
    subprocess.run([isotools.tool("mkudffs"), "--label=UDFONLY", out], check=True, capture_output=True)
    imgs["udfonly"] = out
    files = [n for n in UDF_ONLY if n != "Gone.txt"]
    for case, opts, size, fill in MEDIA + [(c, o, z, None) for c, o, z in REFUSED] + [
            ("cdr_hidden", ["--media-type=cdr"], "2M", {"hidden": ["Setup.exe", "Caf\u00e9.txt"]})]:
        out = os.path.join(tmp, case + ".img")
        subprocess.run(["truncate", "-s", size, out], check=True)
        subprocess.run([isotools.tool("mkudffs"), "--label=" + case.upper()] + opts + [out],
                       check=True, capture_output=True)
        if case.split("_")[0] in WRITE_ONCE and case != "cdr_uncut":
            udftools.cut_after_last_block(out)
        if isinstance(fill, dict):
            fill = dict(fill)
            move = fill.pop("move", False)
            w = udftools.Writer(out)
            w.write(files + fill.pop("extra", []), deleted=["Gone.txt"], **fill)
            if move:
                w.move_packet(w.lay.root[0])
        imgs[case] = out
    imgs["sessions"] = two_sessions(os.path.join(tmp, "sessions.img"))
    imgs["cdr_padded"] = os.path.join(tmp, "cdr_padded.img")
    shutil.copyfile(imgs["cdr"], imgs["cdr_padded"])
    names["cdr_lastblock"] = os.path.getsize(imgs["cdr"]) // 2048 - 1
    with open(imgs["cdr_padded"], "r+b") as f:
        f.truncate(2 * 1024 * 1024)
    for case, how, name in DAMAGED:
        out = os.path.join(tmp, case + ".img")
        shutil.copyfile(imgs["cdr"], out)
        imgs[case] = out
        names[case] = udftools.damage_identifier(out, name, how)
    return imgs, names


def expectations(cases, names):
    """(case, exact stdout, exit status, stderr: exact text, a regex, or
    None when the mount command's own words are not ours to check)."""
    def dev(name):
        return cases[name].stdout.strip() if name in cases else "?"

    hidden_missing = "Could not find file Hidden %s/Hidden File.txt\n"
    out = []
    # The discs without UDF: the answers of test_cdready's discs, now with
    # cdready's own mount, under either line.
    for line in ("iso9660", "udf"):
        for n, rc, err in ((1, 0, ""), (2, 0, ""),
                           (3, 4, "Could not find file /media/cdrom3/%s\n" % names["auto"])):
            out.append(("%s_sr%d" % (line, n), report("/dev/sr%d" % n, "/media/cdrom%d" % n, 1, rc), rc, err))
    out += [
        ("player", report("/dev/sr0", "/media/cdrom0", 1, 2), 2,
         re.compile(r"mount: /media/cdrom0: must be superuser to use mount\.\n.*\n"
                    + re.escape(hidden_missing % "/media/cdrom0") + r"\Z", re.S)),
        ("stranger", report("/dev/sr0", "/media/cdrom0", 1, 64), 64,
         re.compile(r".*Error opening: /dev/sr0: Permission denied\n\Z", re.S)),
        ("root", report("/dev/sr0", "/media/cdrom0", 1, 0), 0, ""),
    ]
    for k in ("bridge", "ju", "renamed"):
        mp = "/mnt/%s-udf" % k
        out += [
            ("%s_udf" % k, report(dev(k + "_udf_dev"), mp, 0, 2), 2, hidden_missing % mp),
            ("%s_udf_unhide" % k, report(dev(k + "_udf_unhide_dev"), mp + "_unhide", 0, 0), 0, ""),
            ("%s_iso9660_unhide" % k,
             report(dev(k + "_iso9660_unhide_dev"), "/mnt/%s-iso9660_unhide" % k, 0, 0), 0, ""),
        ]
    out += [
        ("udfonly", report(dev("udfonly_dev"), "/media/udfonly", 1, 0), 0, ""),
    ]
    for case, _, _, _ in MEDIA:
        shown = cases["media_%s_shown" % case].stdout.split() if "media_%s_shown" % case in cases else ["?"]
        out.append(("media_" + case, report(shown[0], "/media/" + case, 1, 0), 0, ""))
    # The driver refuses them: cdready's mount fails, and the mount point
    # stays what it was (mount's own words are not ours to check).
    for case, _, _ in REFUSED:
        out.append(("media_" + case, report("", "", 0, 512), 0, None))
    for case, how, _ in DAMAGED:
        mp = "/mnt/" + case
        out.append((case, report(dev(case + "_dev"), mp, 0, 1), 1,
                    "Error:  bad file identifier at byte %d of directory /\n" % names[case]))
    mp = "/mnt/cdr-hidden"
    out.append(("cdr_hidden", report(dev("cdr_hidden_dev"), mp, 0, 2), 2,
                "".join("Could not find file Hidden %s/%s\n" % (mp, n)
                        for n in ("Setup.exe", "Caf\u00e9.txt"))))
    return out


def run(cache, cdready, arch, where, kernel=vm.DEFAULT_KERNEL):
    if not cdready or not os.path.isfile(cdready):
        raise vm.Skip("no %s cdready program in %s: build it first" % (arch, where))
    c = vm.Checker()
    bits = vm.elf_info(cdready)[0]
    if not c.equal(bits, 32 if arch == "i386" else 64, "%s is a %s program" % (cdready, arch)):
        return c.finish()
    with tempfile.TemporaryDirectory(prefix="kernel-cdready-udf.") as tmp:
        imgs, names = images(tmp)
        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"), memory="384M", kernel=kernel)
        machine.add_modules(["udf"])
        for k in ("bridge", "debian", "plain", "auto"):
            machine.add_cdrom(imgs[k])
        for k in ("bridge", "ju", "renamed"):
            with open(imgs[k], "rb") as f:
                data = f.read()
            for m in ("udf", "udf_unhide", "iso9660_unhide"):
                machine.add_file("/images/%s-%s.iso" % (k, m), data)
        for k in ["udfonly", "cdr_hidden", "cdr_padded"] + [m[0] for m in MEDIA + REFUSED + DAMAGED]:
            with open(imgs[k], "rb") as f:
                machine.add_file("/images/%s.img" % k, f.read())
        with open(imgs["sessions"], "rb") as f:
            data = f.read()
        for k in ("sessions-0", "sessions-400"):
            machine.add_file("/images/%s.img" % k, data)
        for name, content in UDF_ONLY.items():
            machine.add_file("/src/" + name, content)
        guest_bin = "/opt/%s/cdready" % arch
        machine.add_program(cdready, guest_bin)
        res = machine.run(GUEST % {
            "cdready": guest_bin,
            "fill": " ".join(m[0] for m in MEDIA if m[3] == "driver"),
            "media": " ".join(m[0] for m in MEDIA),
            "refused": " ".join(m[0] for m in REFUSED),
            "damaged": " ".join(d[0] for d in DAMAGED),
            "lastblock": names["cdr_lastblock"],
            "japanese": "\u65e5\u672c\u8a9e.txt"})
        print("%s cdready on UDF: boot and cases took %.1f s" % (arch, res.elapsed))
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
                c.check(err.match(got.stderr), "%s: stderr matches %s" % (name, err.pattern), repr(got))

        for n in (1, 2, 3):
            c.equal(cases["iso9660_sr%d" % n].stderr, cases["udf_sr%d" % n].stderr,
                    "sr%d: the same words under either line" % n)
            for line in ("iso9660", "udf"):
                c.equal(cases["%s_sr%d_mounted" % (line, n)].stdout, "/dev/sr%d iso9660\n" % n,
                        "sr%d under the %s line: mounted as iso9660" % (n, line))
        c.equal(cases["root_mounted"].stdout, "/dev/sr0 udf\n", "root: the bridge disc is mounted as UDF")
        c.equal(cases["root_options"].stdout, "ro unhide ", "root: read-only, with unhide")
        c.check("Hidden File.txt" in cases["root_ls"].stdout, "root: unhide shows the hidden file",
                repr(cases["root_ls"]))
        c.equal(cases["player_mounted"].stdout, "/dev/sr0 udf\n", "player: the disc is mounted as UDF")
        c.equal(cases["player_options"].stdout, "ro ", "player: read-only, without unhide")
        for k in ("bridge", "ju", "renamed"):
            for m in ("udf", "udf_unhide", "iso9660_unhide"):
                c.check(cases[k + "_" + m + "_dev"].stdout.startswith("/dev/loop"),
                        "%s %s: image on a loop device" % (k, m))
        c.equal(cases["renamed_udf_ls"].stdout, "Read-Me.txt\n", "renamed: the udf driver shows the UDF name")
        c.equal(cases["renamed_iso9660_ls"].stdout, "Read Me.txt\n", "renamed: isofs shows the Joliet name")
        c.check("[/mnt/renamed-udf/Program Files/App/Read-Me.txt|OK]\n" in cases["renamed_udf_debug"].stdout,
                "renamed: under the UDF mount cdready tests the UDF name", repr(cases["renamed_udf_debug"]))
        c.equal(cases["udfonly_mounted"].stdout, "udf\n", "udfonly: cdready's mount is a UDF one")
        c.check(cases["udfonly_dev"].stdout.startswith("/dev/loop"), "udfonly: on a loop device")
        listed = cases["udfonly_ls"].stdout.splitlines()
        c.equal(sorted(listed), sorted(n.split("/")[0] for n in UDF_ONLY if n != "Gone.txt"),
                "udfonly: the driver shows every name as written, the deleted one not")
        tested = re.findall(r"^\[/media/udfonly/(.*)\|OK\]$", cases["udfonly_debug"].stdout, re.M)
        c.equal(sorted(tested), sorted(n for n in UDF_ONLY if n != "Gone.txt"),
                "udfonly: every file of the UDF tree tested under its name", repr(cases["udfonly_debug"]))
        # Each medium: mounted as UDF by cdready; every file the driver shows
        # tested under its name and found, and no other.
        files = sorted(n for n in UDF_ONLY if n != "Gone.txt")
        for case, _, _, fill in MEDIA:
            want = sorted(files + (fill.get("extra", []) if isinstance(fill, dict) else []))
            listing = cases["media_%s_shown" % case].stdout.splitlines()
            c.check(listing[0].endswith(" udf"), "%s: cdready's mount is a UDF one" % case,
                    repr(cases["media_%s_shown" % case]))
            shown = sorted(l[2:] for l in listing[1:])
            c.equal(shown, want if fill is not None else [], "%s: what the driver shows" % case)
            tested = re.findall(r"^\[/media/%s/(.*)\|OK\]$" % case, cases["media_%s_debug" % case].stdout, re.M)
            c.equal(sorted(tested), shown, "%s: every file the driver shows tested and found" % case,
                    repr(cases["media_%s_debug" % case]))
        for case, _, _ in REFUSED:
            c.equal(cases["media_%s_mounted" % case].stdout, "", "%s: the driver does not mount it" % case)
        c.check(cases["cdr_hidden_dev"].stdout.startswith("/dev/loop"), "cdr_hidden: on a loop device")
        # Each session as the driver shows it, read by cdready from the same
        # session's anchor: every name shown tested and found.
        for k, opts, want in (("s0", "", ["Both.txt", "Old.txt"]), ("s400", "session=400", ["Both.txt", "New.txt"])):
            shown = cases["sessions_%s_shown" % k].stdout.splitlines()
            c.equal([o for o in shown[0].split(",") if o.startswith("session=")], [opts] if opts else [],
                    "sessions %s: the session in /proc/mounts" % k, repr(shown))
            c.equal(sorted(l[2:] for l in shown[1:]), want, "sessions %s: what the driver shows" % k)
            got = cases["sessions_" + k]
            c.equal((got.rc, got.stderr), (0, ""), "sessions %s: cdready's answer" % k, repr(got))
            c.equal(sorted(re.findall(r"^\[/mnt/udf-%s/(.*)\|OK\]$" % k, got.stdout, re.M)), want,
                    "sessions %s: every file the driver shows tested and found" % k, repr(got))
        shown = cases["cdr_lastblock_shown"].stdout.splitlines()
        c.check("lastblock=%d" % names["cdr_lastblock"] in shown[0].split(","),
                "cdr_lastblock: the mount's lastblock= in /proc/mounts", repr(shown))
        c.equal(sorted(l[2:] for l in shown[1:]), files, "cdr_lastblock: what the driver shows")
        got = cases["cdr_lastblock"]
        c.equal((got.rc, got.stderr), (0, ""), "cdr_lastblock: cdready's answer", repr(got))
        c.equal(sorted(re.findall(r"^\[/mnt/cdr-lastblock/(.*)\|OK\]$", got.stdout, re.M)), files,
                "cdr_lastblock: every file the driver shows tested and found", repr(got))
        # The driver opens a name before the damaged identifier, and none
        # from it on (past_end damages the last one, a deleted name).
        for case, how, _ in DAMAGED:
            got = cases[case + "_open"]
            c.equal(got.stdout, "Setup.exe\n" + ("\u65e5\u672c\u8a9e.txt\n" if how == "past_end" else ""),
                    "%s: what the driver opens" % case, repr(got))
            c.equal("Structure needs cleaning" in got.stderr, how != "past_end",
                    "%s: the driver refuses the damaged identifier" % case, repr(got))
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
