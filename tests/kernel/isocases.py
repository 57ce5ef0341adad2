"""cdready on what the isofs driver reads beyond one session's trees: the
later sessions of a multi-session disc (sbsector= on a loop device, and on
the drive, whose session= the driver falls back from: qemu's CD drive
reports one session), Joliet names outside ASCII in the mount's character
set, the descriptor scan and damaged directory records. The images, the
guest script's part and the checks, for the boot of test_cdready.py."""

import os
import re
import shutil
import subprocess

import isotools

SECTOR = 2048

# The sessions: the first holds FIRST; the second removes gone.txt, renames
# b.txt, adds new.txt and hid.txt (hidden in both of its trees); the third
# removes a.txt and adds third.txt.
FIRST = {"a.txt": "a\n", "b.txt": "b\n", "gone.txt": "g\n", "sub/c.txt": "c\n"}
ADDED = {"new.txt": "n\n", "hid.txt": "h\n", "third.txt": "3\n"}

# Joliet names, each with a placeholder that genisoimage writes and the
# host's file system holds (same UTF-16 length), and the bytes patched in.
JOLIET = [
    ("Gr\u00f6\u00dfe.txt", None),
    ("\u8aac\u660e\u66f8.pdf", None),
    ("Caf\u00e9.txt", None),
    ("M" * 60 + ".txt", None),                                   # 64 characters
    ("C" * 103, "\u6f22" * 103),                                 # 103 CJK characters, 309 bytes in UTF-8
    ("EM.txt", "\U0001f600.txt"),                                # outside the BMP
    ("XY.txt", "\u30bd\u8868.txt"),                              # shows as ??.txt in ISO 8859-1
    ("QQ.txt", "??.txt"),                                        # real question marks
    ("lone1", "\ud800one1"),                                     # lone high surrogate
    ("nul12", "nul\u00002"),                                     # NUL inside
    ("case.txt", None), ("CASE.TXT", None),                      # alike without case
    ("Notes", None), ("Notes.", None),                           # alike without trailing dots
    ("dots5", "....."),
    # Last in the directory: the driver lists it, and nothing after it.
    ("\uff5a" * 5, "sl/sh"),
]


def _utf16(s):
    return s.encode("utf-16-be", "surrogatepass")


def joliet_image(tmp):
    """The names of JOLIET on a Joliet disc made by genisoimage; each
    file holds its index in JOLIET."""
    tree = isotools.tree_in(tmp, "iso-jnames", {p: "%02d\n" % i for i, (p, _) in enumerate(JOLIET)})
    out = isotools.genisoimage(os.path.join(tmp, "jnames.iso"), tree, "-J", "-joliet-long")
    for placeholder, patched in JOLIET:
        if patched:
            isotools.patch_joliet_name(out, placeholder, _utf16(patched))
    return out


def images(tmp):
    """{name: path} of every image, and facts the checks need."""
    imgs, facts = {}, {}

    def tree(name, files):
        return isotools.tree_in(tmp, "iso-" + name, files)

    def out(name):
        return os.path.join(tmp, name + ".iso")

    # Sessions by xorriso, on loop devices.
    first = isotools.xorriso(out("s1"), tree("s1", FIRST), "-R", "-J")
    added = tree("added", ADDED)
    s2 = isotools.grow(first, out("ms2"), 0, "-rm", "/gone.txt", "--", "-mv", "/b.txt", "/b2.txt", "--",
                       "-map", added + "/new.txt", "/new.txt", "-map", added + "/hid.txt", "/hid.txt")
    hidden = isotools.set_flags(out("ms2"), lambda r: r["name"] in ("HID.TXT;1", "hid.txt"), 0x01, s2)
    assert hidden == 2, "hid.txt in the primary and the Joliet tree: %d" % hidden
    s3 = isotools.grow(out("ms2"), out("ms3"), s2, "-rm", "/a.txt", "--",
                       "-map", added + "/third.txt", "/third.txt")
    imgs["ms2"], imgs["ms3"] = out("ms2"), out("ms3")
    # genisoimage -M adds a session that can only add files.
    g1 = isotools.genisoimage(out("g1"), tree("g1", FIRST), "-R", "-J")
    g_start = os.path.getsize(g1) // SECTOR
    subprocess.run([isotools.tool("genisoimage"), "-quiet", "-R", "-J", "-C", "0,%d" % g_start, "-M", g1,
                    "-o", out("g2"), added], check=True, capture_output=True)
    with open(out("gm2"), "wb") as o:
        for p in (g1, out("g2")):
            with open(p, "rb") as f:
                shutil.copyfileobj(f, o)
    imgs["gm2"] = out("gm2")
    facts["sessions"] = {"s2": s2, "s3": s3, "g2": g_start}

    imgs["jnames"] = joliet_image(tmp)

    # The descriptor scan: a UDF recognition sequence at 16 and the set
    # moved on by one (over the first path table, which neither reader
    # reads); no terminator, on 60 and on 100 blocks.
    small = isotools.genisoimage(out("small"), tree("small", {"a.txt": "a\n", "b.txt": "b\n", "c.txt": "c\n"}))
    with open(small, "rb") as f:
        blocks = [f.read(SECTOR) for _ in range(os.path.getsize(small) // SECTOR)]
    assert blocks[17][0] == 255 and blocks[18][1:6] != b"CD001"
    bea = list(blocks)
    bea[16:19] = [b"\0BEA01\1" + bytes(SECTOR - 7), blocks[16], blocks[17]]
    noterm = list(blocks)
    noterm[17] = bytes(SECTOR)
    noterm += [bytes(SECTOR)] * 100
    for name, content in (("bea", bea), ("noterm60", noterm[:60]), ("noterm100", noterm[:100])):
        with open(out(name), "wb") as f:
            f.write(b"".join(content))
        imgs[name] = out(name)

    # Damaged records: B.TXT;1's identifier length says 40 in a record of
    # 40 bytes; an even identifier length without its pad byte.
    dmg = isotools.genisoimage(out("dmg"), tree("dmg", {"a.txt": "a\n", "b.txt": "b\n", "c.txt": "c\n"}))
    with open(dmg, "r+b") as f:
        data = bytearray(f.read())
        at = data.index(b"B.TXT;1")
        assert data[at - 1] == 7
        data[at - 1] = 40
        f.seek(0)
        f.write(data)
    facts["dmg_byte"] = (at - 33) % SECTOR  # from the start of the root, which fits in a sector
    nopad = isotools.genisoimage(out("nopad"), tree("nopad", {"a.txt": "a\n", "zz.t": "z\n"}))
    with open(nopad, "r+b") as f:
        data = bytearray(f.read())
        at = data.index(b"ZZ.T;1")
        assert data[at - 1] == 6 and data[at - 33] == 40
        data[at - 33] = 39  # the last record of the root: nothing follows it
        f.seek(0)
        f.write(data)
    imgs["dmg"], imgs["nopad"] = dmg, nopad
    return imgs, facts


def grow_drive_disc(image, tmp):
    """Appends a second session to the image of a drive: TOP.TXT removed,
    added.txt added. Returns its start."""
    extra = isotools.tree_in(tmp, "drive-added", {"added.txt": "added\n"})
    grown = image + ".grown"
    # xorriso sees the plain disc's names as recorded.
    start = isotools.grow(image, grown, 0, "-rm", "/TOP.TXT", "--", "-map", extra + "/added.txt", "/added.txt")
    os.replace(grown, image)
    return start


# One mount at a time: a second loop mount of one file would share the
# first one's superblock, and its options.
GUEST = r"""
# Multi-session discs on loop devices, at each session.
sess() { # case, image, options
    mkdir -p /mnt/$1
    mount -t iso9660 -r -o loop$3 /images/$2.iso /mnt/$1
    run_case $1_files find /mnt/$1 -type f
    run_case $1 $CD --debug /mnt/$1
    umount /mnt/$1
}
sess ms2_first ms2 ""
sess ms2_second ms2 ",sbsector=%(s2)d"
sess ms2_second_hide ms2 ",sbsector=%(s2)d,hide"
sess ms3_first ms3 ""
sess ms3_third ms3 ",sbsector=%(s3)d"
sess gm2_second gm2 ",sbsector=%(g2)d"
# On a loop device the driver takes no session= (no drive to ask).
sess ms2_session1 ms2 ",session=1"

# The drive: qemu's reports one session, so with session=1 the driver asks
# for TOC track 2, finds none, logs it and reads the disc from block 0 as
# when nothing is given; sbsector= reads the second session.
umount /mnt/plain
mkdir -p /mnt/drive
for o in session=1 sbsector=%(drive)d; do
    mount -t iso9660 -r -o $o /dev/sr0 /mnt/drive
    run_case "drive_${o%%%%=*}_files" find /mnt/drive -type f
    run_case "drive_${o%%%%=*}" $CD --debug /mnt/drive
    umount /mnt/drive
done

# Joliet names in UTF-8 and in ISO 8859-1.
for cs in utf8 iso8859-1; do
    mkdir -p /mnt/j-$cs
    mount -t iso9660 -r -o loop,iocharset=$cs /images/jnames.iso /mnt/j-$cs
    run_case j_$cs $CD /mnt/j-$cs
    umount /mnt/j-$cs
done
run_case j_iso $CD --iso /images/jnames.iso

# The descriptor scan and damaged records; what the driver does not mount
# cdready reads with --iso.
for k in bea noterm60 noterm100 dmg nopad; do
    mkdir -p /mnt/$k
    run_case ${k}_mount mount -t iso9660 -r -o loop /images/$k.iso /mnt/$k
    if [ -n "$(awk -v m=/mnt/$k '$2 == m' /proc/mounts)" ]; then
        run_case ${k}_ls ls /mnt/$k
        run_case ${k} $CD /mnt/$k
    else
        run_case ${k}_iso $CD --iso /images/$k.iso
    fi
done
"""


def guest(facts):
    s = dict(facts["sessions"])
    s["drive"] = facts["drive"]
    return GUEST % s


def tested(case):
    """{path: (hidden, OK)} from cdready --debug lines."""
    out = {}
    for line in case.stdout.splitlines():
        m = re.match(r"^\[(\(hidden\) )?(.*)\|(OK|BAD)\]$", line)
        if m:
            out[m.group(2)] = (bool(m.group(1)), m.group(3) == "OK")
    return out


def check(c, cases, facts, report):
    """Adds the checks of these cases to the checker c."""
    def get(name):
        got = cases.get(name)
        c.check(got is not None, "%s: case ran" % name)
        return got

    # Each session: cdready tests exactly the files the driver shows there.
    sessions = {
        "ms2_first": {"a.txt", "b.txt", "gone.txt", "sub/c.txt"},
        "ms2_second": {"a.txt", "b2.txt", "new.txt", "hid.txt", "sub/c.txt"},
        "ms3_first": {"a.txt", "b.txt", "gone.txt", "sub/c.txt"},
        "ms3_third": {"b2.txt", "new.txt", "hid.txt", "third.txt", "sub/c.txt"},
        "gm2_second": {"a.txt", "b.txt", "gone.txt", "sub/c.txt", "new.txt", "hid.txt", "third.txt"},
        "ms2_session1": {"a.txt", "b.txt", "gone.txt", "sub/c.txt"},
    }
    for k, files in sorted(sessions.items()):
        listed, got = get(k + "_files"), get(k)
        if not (listed and got):
            continue
        mnt = "/mnt/" + k
        shown = {p[len(mnt) + 1:] for p in listed.stdout.split()}
        c.equal(shown, files, "%s: the driver shows the session's files" % k)
        paths = tested(got)
        c.equal({p[len(mnt) + 1:] for p in paths}, files, "%s: cdready tests the same files" % k, repr(got))
        c.equal(got.report().get("RC"), "0", "%s: RC" % k, repr(got))
    # Mounted at the second session with hide: the driver hides hid.txt,
    # which only that session holds; cdready had tested the first session.
    listed, got = get("ms2_second_hide_files"), get("ms2_second_hide")
    if listed and got:
        mnt = "/mnt/ms2_second_hide"
        c.check("hid.txt" not in listed.stdout, "hide: the driver hides hid.txt", repr(listed))
        c.equal(got.report().get("RC"), "2", "hide: RC", repr(got))
        c.equal(got.stderr, "Could not find file Hidden %s/hid.txt\n" % mnt, "hide: stderr", repr(got))
    # The second session has Rock Ridge names, the first's as recorded.
    for k, files in (("drive_session", {"one/two/three/deep.txt", "top.txt"}),
                     ("drive_sbsector", {"ONE/TWO/THREE/DEEP.TXT", "added.txt"})):
        listed, got = get(k + "_files"), get(k)
        if listed and got:
            c.equal({p[len("/mnt/drive/"):] for p in listed.stdout.split()}, files,
                    "%s: the driver reads that session" % k, repr(listed))
            c.equal({p[len("/mnt/drive/"):] for p in tested(got)}, files, "%s: cdready tests it" % k, repr(got))
            c.equal(got.report().get("RC"), "0", "%s: RC" % k, repr(got))

    # Joliet names: what is missing is what the driver never shows, or
    # shows for an earlier record (measured by kernel.names, Joliet part).
    # In UTF-8: a lone surrogate (left out), a NUL (ends the name), a
    # slash; case.txt after CASE.TXT, Notes. after Notes (both shown as Notes).
    missing = {"utf8": ["?one1", "nul?2", "sl?sh", "case.txt", "Notes", "....."]}
    # In ISO 8859-1 also every name with a character beyond it (a "?" for
    # each UTF-16 unit), and the real ??.txt after the emoji's.
    missing["iso8859-1"] = missing["utf8"] + ["\u8aac\u660e\u66f8.pdf", "\u6f22" * 103, "\U0001f600.txt",
                                              "\u30bd\u8868.txt", "??.txt"]
    for cs, want in sorted(missing.items()):
        got = get("j_" + cs)
        if got:
            prefix = "Could not find file /mnt/j-%s/" % cs
            c.equal(sorted(line[len(prefix):] for line in got.stderr.splitlines()), sorted(want),
                    "joliet %s: the names the driver does not open under their recorded form" % cs, repr(got))
            c.equal(got.report().get("RC"), "4", "joliet %s: RC" % cs, repr(got))
    got = get("j_iso")
    if got:
        c.equal((got.rc, got.stderr), (0, ""), "joliet --iso: no name ends the walk", repr(got))

    # The scan: the driver mounts what cdready reads, and refuses what it refuses.
    for k in ("bea", "noterm100"):
        m, ls, got = get(k + "_mount"), get(k + "_ls"), get(k)
        if m and ls and got:
            c.equal(ls.stdout, "a.txt\nb.txt\nc.txt\n", "%s: the driver mounts it and shows the files" % k,
                    repr(ls))
            c.equal(got.report().get("RC"), "0", "%s: cdready reads the same tree" % k, repr(got))
    m, iso = get("noterm60_mount"), get("noterm60_iso")
    if m and iso:
        c.check(m.rc != 0, "noterm60: the driver does not mount it", repr(m))
        c.equal(iso.rc, 1, "noterm60: cdready --iso fails as the mount does", repr(iso))
        c.check(iso.stderr.startswith("Error 0 reading supplementary descriptor in "), "noterm60: why", repr(iso))
    m, ls, got = get("dmg_mount"), get("dmg_ls"), get("dmg")
    if m and ls and got:
        c.equal(ls.stdout, "a.txt\n", "dmg: the driver lists what comes before the record", repr(ls))
        c.equal(got.report().get("RC"), "1", "dmg: RC", repr(got))
        c.equal(got.stderr, "Error:  bad directory record at byte %d of directory /\n" % facts["dmg_byte"],
                "dmg: one message naming the directory and the byte", repr(got))
    ls, got = get("nopad_ls"), get("nopad")
    if ls and got:
        c.equal(ls.stdout, "a.txt\nzz.t\n", "nopad: the driver shows the record", repr(ls))
        c.equal(got.report().get("RC"), "0", "nopad: RC", repr(got))
