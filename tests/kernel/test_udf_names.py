#!/usr/bin/env python3
"""Measures, for tricky file names on discs with a UDF tree, the name the UDF
tree holds against what the udf driver shows (mounted with the default
options and with "unhide"), against the Joliet name on the same disc and
what isofs shows, and what cdready tests under the UDF mount. Discs: the
UDF bridge discs of genisoimage, and a UDF-only disc made by mkudffs and
filled by the udf driver itself. The UDF names are decoded here from the
raw file identifiers that cdready --debug dumps, apart from cdready's own
decoding. Prints the table (and writes it with --table); it fails only when
a run breaks: a difference is the finding, not a fault of this test."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isotools  # noqa: E402
import udftools  # noqa: E402
import vm  # noqa: E402

LONG70 = "L" * 66 + ".txt"
LONG104 = "M" * 100 + ".txt"
LONG200 = "N" * 196 + ".txt"
DEEP = "d1/d2/d3/d4/d5/d6/d7/d8/d9/deep.txt"  # deeper than ISO 9660's 8 levels

# Every file's content is its own source name, so a listing line and a file
# identifier can both be traced back to it.
FILES = ["Setup.exe", "Mixed Case.TXT", "two  blanks .txt", LONG70, LONG104, LONG200, "Caf\u00e9.txt",
         "\u65e5\u672c\u8a9e.txt", "a:b*c?.txt", "semi;colon.txt", "Notes.", "hidden.txt", "slash.txt", DEEP]

NOTES = {
    "Mixed Case.TXT": "case",
    "two  blanks .txt": "blanks, one before the dot",
    LONG70: "70 characters; Joliet holds 64",
    LONG104: "104 characters",
    LONG200: "200 characters",
    "Caf\u00e9.txt": "outside ASCII, inside Latin-1 (8-bit CS0)",
    "\u65e5\u672c\u8a9e.txt": "outside Latin-1 (16-bit CS0)",
    "a:b*c?.txt": "characters Joliet and Windows cannot hold",
    "semi;colon.txt": "semicolon",
    "Notes.": "trailing dot",
    "hidden.txt": "hidden bit set in the UDF tree only",
    "slash.txt": "UDF name patched to \"sl/sh.txt\"",
    DEEP: "9 levels",
}

# (id, label, how the disc is made)
DISCS = [
    ("jru", "genisoimage -J -R -udf", ["-J", "-R", "-udf"]),
    ("ju", "genisoimage -J -udf", ["-J", "-udf"]),
    ("ru", "genisoimage -R -udf", ["-R", "-udf"]),
    ("mk", "mkudffs, filled by the udf driver", None),
]
MOUNTS = [("d", "-t udf -o loop"), ("u", "-t udf -o loop,unhide"), ("i", "-t iso9660 -o loop,unhide")]

LIST = r"""
listfiles() {
    find "$1" -type f | while IFS= read -r f; do
        printf '%s\t' "${f#$1/}"
        cat "$f"
    done
}
"""


def build(tmp):
    src = os.path.join(tmp, "src")
    isotools.make_tree(src, {f: f + "\n" for f in FILES})
    imgs = {}
    for did, _, opts in DISCS:
        if opts is None:
            out = os.path.join(tmp, did + ".img")
            subprocess.run(["truncate", "-s", "16M", out], check=True)
            subprocess.run([isotools.tool("mkudffs"), "--label=NAMES", out], check=True, capture_output=True)
        else:
            out = isotools.genisoimage(os.path.join(tmp, did + ".iso"), src, *opts)
            udftools.rename(out, lambda r: r["name"] == "slash.txt", "sl/sh.txt")
            udftools.set_characteristics(out, lambda r: r["name"] == "hidden.txt", udftools.HIDDEN)
        imgs[did] = out
    return src, imgs


def short(text):
    """A name as the table shows it: runs of one letter written "L×66"."""
    return re.sub(r"(.)\1{7,}", lambda m: "%s×%d" % (m.group(1), len(m.group(0))), text)


def listing(case):
    out = {}
    for line in case.stdout.splitlines():
        if "\t" in line:
            path, content = line.split("\t", 1)
            out[content] = path
    return out


def identifiers(case):
    """[(raw UDF name decoded here, tested path, OK)] for every file
    identifier that cdready tested, from its --debug dumps: each tested
    path follows the dump of its identifier."""
    out = []
    fid = b""
    in_dump = False
    for line in case.stdout.splitlines():
        if line.startswith("< File ident >"):
            in_dump, fid = True, b""
            continue
        if in_dump:
            if line.startswith("  ----"):
                in_dump = False
                continue
            m = re.match(r"^  \d{4}: (.{0,52})", line)
            if m:
                fid += bytes(int(h, 16) for h in re.findall(r"\b[0-9A-F]{2}\b", m.group(1)))
            continue
        m = re.match(r"^\[(?:\(hidden\) )?/mnt/[^/]+/(.*)\|(OK|BAD)\]$", line)
        if m and len(fid) >= 38:
            l_iu = int.from_bytes(fid[36:38], "little")
            raw = fid[38 + l_iu:38 + l_iu + fid[19]]
            out.append((udftools.decode_name(raw), m.group(1), m.group(2) == "OK"))
    return out


def joliet_names(image):
    """source name -> path in the Joliet tree (data read back through each
    record's extent)."""
    out = {}
    with open(image, "rb") as f:
        data = f.read()
    for r in isotools.records(image):
        if r["tree"] == "joliet" and not r["flags"] & 2:
            blob = data[r["extent"] * 2048:r["extent"] * 2048 + r["size"]]
            try:
                out[blob.decode("utf-8").rstrip("\n")] = r["dir"] + r["name"]
            except UnicodeDecodeError:
                pass
    return out


def run(cache, cdready, table_path, kernel=vm.DEFAULT_KERNEL):
    if not cdready or not os.path.isfile(cdready):
        raise vm.Skip("no cdready program: build it first")
    c = vm.Checker()
    with tempfile.TemporaryDirectory(prefix="kernel-udf-names.") as tmp:
        src, imgs = build(tmp)
        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"), memory="512M", kernel=kernel)
        machine.add_modules(["udf"])
        machine.add_program(cdready, "/opt/cdready")
        for f in FILES:
            machine.add_file("/src/" + f, f + "\n")
        script = ". /harness.sh\n" + LIST
        script += ("mkdir -p /mnt/fill\nmount -t udf -o loop /images/mk-x.img /mnt/fill\n"
                   "cp -a /src/. /mnt/fill/\numount /mnt/fill\n")
        for did, _, opts in DISCS:
            with open(imgs[did], "rb") as f:
                data = f.read()
            if opts is None:
                machine.add_file("/images/mk-x.img", data)
            for mid, o in MOUNTS:
                if opts is None:
                    script += "cp /images/mk-x.img /images/%s-%s.iso\n" % (did, mid)
                else:
                    # One copy per mount: a second loop mount of one file
                    # would reuse the first and its options.
                    machine.add_file("/images/%s-%s.iso" % (did, mid), data)
                script += ("mkdir -p /mnt/{d}-{m}\n"
                           "mount -r {o} /images/{d}-{m}.iso /mnt/{d}-{m} || echo no >/mnt/{d}-{m}.none\n"
                           "run_case ls_{d}-{m} listfiles /mnt/{d}-{m}\n"
                           "run_case rc_{d}-{m} /opt/cdready /mnt/{d}-{m}\n").format(d=did, m=mid, o=o)
            script += "run_case debug_%s /opt/cdready --debug /mnt/%s-u\n" % (did, did)
        res = machine.run(script)
        print("udf names: boot and runs took %.1f s" % res.elapsed)
        c.equal(res.status, 0, "guest script")
        cases = res.cases()

        rows = []
        for did, label, opts in DISCS:
            need = ["ls_%s-%s" % (did, m) for m, _ in MOUNTS] + ["debug_" + did]
            if not c.check(all(n in cases for n in need), "%s: every run reported" % label):
                continue
            shown = {m: listing(cases["ls_%s-%s" % (did, m)]) for m, _ in MOUNTS}
            c.check(shown["u"], "%s: the udf driver lists files" % label)
            # source name -> its path in the UDF tree: read back from the
            # image, or for the disc the driver filled, from cdready's dumps.
            fids = identifiers(cases["debug_" + did])
            tree = {}
            if opts:
                with open(imgs[did], "rb") as img:
                    vol = udftools.Volume(img.read())
                for r in vol.records():
                    if not r["flags"] & udftools.DIRECTORY:
                        tree[vol.content(r).decode("utf-8", "replace").rstrip("\n")] = r["dir"] + r["name"]
            else:
                for name, path, _ in fids:
                    if path in shown["u"].values():
                        source = next(k for k, v in shown["u"].items() if v == path)
                        tree[source] = path.rsplit("/", 1)[0] + "/" + name if "/" in path else name
            by_tree = {v: k for k, v in tree.items()}
            tested = {}
            for name, path, ok in fids:
                where = path.rsplit("/", 1)[0] + "/" if "/" in path else ""
                source = by_tree.get(where + name)
                if source:
                    tested[source] = path + (" OK" if ok else " BAD")
            jol = joliet_names(imgs[did]) if opts else {}
            for f in FILES:
                note = NOTES.get(f, "")
                if opts is None and f in ("hidden.txt", "slash.txt"):
                    note = "(written by the driver, not patched)"
                rows.append(tuple(short(x) for x in (
                    f, note, label, tree.get(f, "—"), shown["d"].get(f, "—"), shown["u"].get(f, "—"),
                    jol.get(f, "—") if opts else "(no Joliet)",
                    shown["i"].get(f, "—") if opts else "(no ISO 9660)", tested.get(f, "—"))))
            rc = {m: cases["rc_%s-%s" % (did, m)].report().get("RC", "?") for m, _ in MOUNTS}
            rows.append(("cdready on the mount", "", label, "", "RC=" + rc["d"], "RC=" + rc["u"], "",
                         "RC=" + rc["i"] if opts else "—", ""))

        head = ("| name | what is tricky | disc | UDF tree holds | udf driver shows | udf driver with unhide "
                "| Joliet tree holds | isofs with unhide shows | cdready under the UDF mount tests |")
        lines = [head, "|" + "---|" * 9]
        for r in rows:
            lines.append("| " + " | ".join(x.replace("|", "\\|") for x in r) + " |")
        text = "\n".join(lines) + "\n"
        print(text)
        if table_path:
            with open(table_path, "w") as f:
                f.write(text)
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--cdready")
    ap.add_argument("--build")
    ap.add_argument("--table", help="also write the table (markdown) here")
    vm.add_kernel_option(ap)
    args = ap.parse_args()
    exe = args.cdready or (vm.find_in_build(args.build, "cdready") if args.build else None)
    return run(args.cache, exe, args.table, args.kernel)


if __name__ == "__main__":
    vm.main_wrapper(main)
