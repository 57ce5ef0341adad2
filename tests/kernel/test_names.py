#!/usr/bin/env python3
"""Measures, for tricky file names, what the isofs driver shows against the
name cdready predicts for it: one disc per mastering variant, each mounted
with the default options and with "-o unhide", listed by the kernel, and
read by cdready --iso --debug. Prints the table (and writes it with
--table); that part fails only when a run breaks, since a difference
between the prediction and the driver is the finding, not a fault of this
test. The Joliet part (names outside ASCII, with iocharset=utf8 and
iso8859-1) does fail when cdready finds a name that the driver does not
open under its recorded form, or misses one that it does."""

import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isocases  # noqa: E402
import isotools  # noqa: E402
import vm  # noqa: E402

LONG = "L" * 66 + ".txt"  # 70 characters
DEEP = "d1/d2/d3/d4/d5/d6/d7/d8/d9/deep.txt"  # deeper than ISO 9660's 8 levels

# Every file's content is its own source name, so a listing line and a
# directory record can both be traced back to it.
FILES = ["Mixed Case.txt", "a:b*c?.txt", "semi;colon.txt", LONG, "Notes.", "two dots..",
         "file.dat", "ver_2", "assoc.txt", "hidden.txt", DEEP]
NONASCII = ["Caf\u00e9.txt", "zz.txt"]

NOTES = {
    "a:b*c?.txt": "Joliet cannot hold : * ?",
    "semi;colon.txt": "Joliet cannot hold ;",
    LONG: "70 characters; Joliet holds 64",
    "Notes.": "trailing dot",
    "two dots..": "trailing dots",
    "file.dat": 'primary identifier patched to version ";2"',
    "ver_2": 'Joliet identifier patched to "ver;2"',
    "assoc.txt": "associated flag 0x04 set in every tree",
    "hidden.txt": "hidden flag 0x01 set in every tree",
    DEEP: "9 levels: Rock Ridge relocation (genisoimage)",
    "Caf\u00e9.txt": "outside ASCII",
}

# (id, label, tool, options, files)
VARIANTS = [
    ("plain", "genisoimage, plain", "genisoimage", [], FILES),
    ("rr", "genisoimage -R", "genisoimage", ["-R"], FILES),
    ("joliet", "genisoimage -J", "genisoimage", ["-J"], FILES),
    ("rrj", "genisoimage -R -J", "genisoimage", ["-R", "-J"], FILES),
    ("xrrj", "xorriso -R -J", "xorriso", ["-R", "-J"], FILES),
    ("na_j", "genisoimage -J", "genisoimage", ["-J"], NONASCII),
    ("na_rrj", "genisoimage -R -J", "genisoimage", ["-R", "-J"], NONASCII),
]

LIST = r"""
listfiles() {
    find "$1" -type f | while IFS= read -r f; do
        printf '%s\t' "${f#$1/}"
        cat "$f"
    done
    find "$1" -mindepth 1 -type d | while IFS= read -r f; do
        printf '%s\t(directory)\n' "${f#$1/}"
    done
}
"""


def patch(img):
    """Writes what the mastering tools never write: versions other than 1,
    the associated flag, and (for xorriso) the hidden flag."""
    isotools.rename_record(img, lambda r: r["tree"] == "primary" and r["name"] == "FILE.DAT;1",
                           b"FILE.DAT;2")
    isotools.rename_record(img, lambda r: r["tree"] == "joliet" and r["name"] == "ver_2",
                           "ver;2".encode("utf-16-be"))
    isotools.set_flags(img, lambda r: r["name"] in ("ASSOC.TXT;1", "assoc.txt"), 0x04)
    isotools.set_flags(img, lambda r: r["name"] in ("HIDDEN.TXT;1", "hidden.txt"), 0x01)


def describe(name):
    """A recorded Joliet name for the table: long runs shortened, what
    cannot be printed spelled out."""
    if name.endswith(";1"):
        name = name[:-2]
    out = ""
    for ch in name:
        if 0xD800 <= ord(ch) <= 0xDFFF:
            out += "<lone U+%04X>" % ord(ch)
        elif ch == "\0":
            out += "<NUL>"
        elif ord(ch) > 0xFFFF:
            out += ch + " (U+%X)" % ord(ch)
        else:
            out += ch
    m = re.match(r"^(.)\1{9,}", out)
    if m:
        n = len(m.group(0))
        out = "%s×%d%s" % (m.group(1), n, out[n:])
    return out


def build(tmp):
    imgs = {}
    for vid, _, tool, opts, files in VARIANTS:
        tree = os.path.join(tmp, "tree-" + vid)
        isotools.make_tree(tree, {f: f + "\n" for f in files})
        out = os.path.join(tmp, vid + ".iso")
        (isotools.genisoimage if tool == "genisoimage" else isotools.xorriso)(out, tree, *opts)
        patch(out)
        imgs[vid] = out
    return imgs


def listing(case):
    """kernel path -> source name, from listfiles output."""
    out = {}
    for line in case.stdout.splitlines():
        if "\t" in line:
            path, content = line.split("\t", 1)
            out[path] = content
    return out


def predictions(case, image):
    """[(source name or None, predicted path, hidden)] from cdready --iso
    --debug: each tested path follows the dump of its directory record,
    whose extent leads to the file's data and so to its source name."""
    with open(image, "rb") as f:
        data = f.read()
    out = []
    record = b""
    in_entry = False
    for line in case.stdout.splitlines():
        if line.startswith("< Dir entry >"):
            in_entry, record = True, b""
            continue
        if in_entry:
            if line.startswith("  ----"):
                in_entry = False
                continue
            m = re.match(r"^  \d{4}: (.{0,52})", line)
            if m:
                record += bytes(int(h, 16) for h in re.findall(r"\b[0-9A-F]{2}\b", m.group(1)))
            continue
        m = re.match(r"^\[(\(hidden\) )?/(.*)\|(OK|BAD)\]$", line)
        if m:
            ext = int.from_bytes(record[2:6], "little")
            size = int.from_bytes(record[10:14], "little")
            blob = data[ext * 2048:ext * 2048 + size]
            try:
                src = blob.decode("utf-8").rstrip("\n")
            except UnicodeDecodeError:
                src = None
            out.append((src, m.group(2), bool(m.group(1))))
    return out


# The Joliet part: names outside ASCII and what the driver makes of them,
# in UTF-8 and in ISO 8859-1 (the mount's iocharset=).
CHARSETS = [("utf8", "utf-8"), ("iso8859-1", "latin-1")]


def octal(data):
    return "".join("\\%03o" % b for b in data)


JLIST = r"""
# Every entry the driver lists (glob order), its bytes in hex, and what it opens.
jlist() {
    for f in "$1"/* "$1"/.*; do
        printf '%s' "${f#$1/}" | od -An -v -tx1 | tr -d ' \n'
        printf '\t'
        cat "$f" 2>/dev/null || echo -
    done
}
"""


def joliet_script(records):
    """For each character set: every entry the driver lists, with what it
    opens; every record opened under its recorded name; cdready's view."""
    script = JLIST
    for cs, codec in CHARSETS:
        mnt = "/mnt/jn-" + cs
        script += ("mkdir -p {m}\nmount -t iso9660 -r -o loop,iocharset={cs} /images/jnames.iso {m}\n"
                   "run_case jl_{cs} jlist {m}\nrun_case jc_{cs} /opt/cdready --debug {m}\n").format(m=mnt, cs=cs)
        for i, r in enumerate(records):
            name = recorded_bytes(r["name"], codec)
            if name is not None:
                script += "run_case jo_%s_%d cat \"$(printf '%s/%s')\"\n" % (cs, i, mnt, octal(name))
        script += "umount %s\n" % mnt
    return script


def recorded_bytes(name, codec):
    """The recorded name as a path holds it in that character set, or None
    when no path can: a character the set lacks, a lone surrogate, a NUL."""
    if name.endswith(";1"):
        name = name[:-2]
    try:
        data = name.encode(codec)
    except UnicodeEncodeError:
        return None
    return None if b"\0" in data else data


def joliet_rows(cases, records):
    rows = []
    for cs, codec in CHARSETS:
        listed = {}
        for line in cases["jl_" + cs].stdout.splitlines():
            hexname, content = line.split("\t")
            listed.setdefault(content, []).append(bytes.fromhex(hexname))
        tested = re.findall(r"^\[(?:\(hidden\) )?/mnt/jn-[^/]*/(.*)\|(OK|BAD)\]$", cases["jc_" + cs].stdout, re.M)
        by_content = {r["content"]: r["label"] for r in records}
        for i, r in enumerate(records):
            own = r["content"]
            shown = listed.get(own, [])
            opened = cases.get("jo_%s_%d" % (cs, i))
            if opened is None:
                opens = "no path holds it"
            elif opened.rc != 0:
                opens = "nothing"
            elif opened.stdout.strip() == own:
                opens = "itself"
            else:
                opens = "the record of %s" % by_content.get(opened.stdout.strip(), "?")
            verdict = tested[i][1] if i < len(tested) else "-"
            # Shown under its recorded form: listed as that name, less the
            # dots at its end (which Joliet names do not keep), opening itself.
            rec = recorded_bytes(r["name"], codec)
            as_recorded = rec is not None and rec.rstrip(b".") in shown and opens == "itself"
            rows.append({"cs": cs, "record": r["label"], "listed": " ".join(show(b, codec) for b in shown) or "—",
                         "opens": opens, "cdready": verdict, "agree": (verdict == "OK") == as_recorded})
    return rows


def show(data, codec):
    text = data.decode(codec, "replace")
    return "%s (%d bytes)" % (text if len(text) <= 20 else text[:8] + "…" + text[-4:], len(data))


def run(cache, cdready, table_path, kernel=vm.DEFAULT_KERNEL):
    if not cdready or not os.path.isfile(cdready):
        raise vm.Skip("no cdready program: build it first")
    c = vm.Checker()
    with tempfile.TemporaryDirectory(prefix="kernel-names.") as tmp:
        imgs = build(tmp)
        jnames = isocases.joliet_image(tmp)
        jrecords = [r for r in isotools.records(jnames) if r["tree"] == "joliet"]
        with open(jnames, "rb") as f:
            data = f.read()
        for r in jrecords:
            r["label"] = describe(r["name"])
            r["content"] = data[r["extent"] * 2048:r["extent"] * 2048 + r["size"]].decode().strip()
        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"), memory="384M", kernel=kernel)
        machine.add_modules(["nls_iso8859_1"])
        machine.add_program(cdready, "/opt/cdready")
        with open(jnames, "rb") as f:
            machine.add_file("/images/jnames.iso", f.read())
        script = ". /harness.sh\n" + LIST + joliet_script(jrecords)
        for vid in imgs:
            for mode, opt in (("d", ""), ("u", ",unhide")):
                with open(imgs[vid], "rb") as f:
                    # One copy per mount: a second loop mount of the same file
                    # would reuse the first mount and its options.
                    machine.add_file("/images/%s-%s.iso" % (vid, mode), f.read())
                script += ("mkdir -p /mnt/{v}-{m}\n"
                           "mount -r -o loop{o} /images/{v}-{m}.iso /mnt/{v}-{m}\n"
                           "run_case ls_{v}-{m} listfiles /mnt/{v}-{m}\n"
                           "run_case real_{v}-{m} /opt/cdready /mnt/{v}-{m}\n"
                           ).format(v=vid, m=mode, o=opt)
            script += "run_case pred_{v} /opt/cdready --iso --debug /images/{v}-d.iso\n".format(v=vid)
        res = machine.run(script)
        print("names: boot and runs took %.1f s" % res.elapsed)
        c.equal(res.status, 0, "guest script")
        cases = res.cases()

        rows = []
        for vid, label, _, _, files in VARIANTS:
            need = ["ls_%s-d" % vid, "ls_%s-u" % vid, "pred_" + vid, "real_%s-d" % vid,
                    "real_%s-u" % vid]
            if not c.check(all(n in cases for n in need), "%s: every run reported" % label):
                continue
            shown_d = {v: k for k, v in listing(cases["ls_%s-d" % vid]).items()}
            shown_u = {v: k for k, v in listing(cases["ls_%s-u" % vid]).items()}
            c.check(shown_u, "%s: the kernel lists files" % label)
            pred = predictions(cases["pred_" + vid], imgs[vid])
            pred_by_src = {}
            for src, path, hidden in pred:
                pred_by_src.setdefault(src, []).append((path, hidden))
            conv_fail = "could not convert file name" in cases["pred_" + vid].stderr
            rc = {m: cases["real_%s-%s" % (vid, m)].report().get("RC", "?") for m in "du"}
            for f in files:
                ks = shown_u.get(f) or shown_d.get(f)
                kernel = "—" if ks is None else ks + ("" if f in shown_d else " (only with unhide)")
                ps = pred_by_src.get(f)
                if ps:
                    path, hidden = ps[0]
                    predicted = path + (" (hidden)" if hidden else "")
                    agree = {m: ("yes" if path in sh.values() else "NO")
                             for m, sh in (("d", shown_d), ("u", shown_u))}
                elif conv_fail:
                    predicted, agree = "walk ends: name not convertible (RC=1)", {"d": "NO", "u": "NO"}
                else:
                    predicted, agree = "— (not walked)", {"d": "-", "u": "-"}
                if ks is None and not ps:
                    predicted, agree = "— (not on the disc)", {"d": "-", "u": "-"}
                rows.append((f, NOTES.get(f, ""), label, kernel, predicted, agree["d"], agree["u"]))
            # A Rock Ridge relocation leaves a file record (with a CL entry)
            # where the deep directory was; cdready tests it like a file.
            dirs_d = listing(cases["ls_%s-d" % vid])
            dirs_u = listing(cases["ls_%s-u" % vid])
            for src, path, hidden in pred:
                if src not in files:
                    shown = dirs_u.get(path)
                    rows.append(("(record without file data)", "tested as a file", label,
                                 "—" if shown is None else path + " " + shown, path,
                                 "yes" if path in dirs_d else "NO",
                                 "yes" if path in dirs_u else "NO"))
            rows.append(("cdready on the mount", "", label, "", "", "RC=" + rc["d"], "RC=" + rc["u"]))

        head = ("| name | what is tricky | disc | kernel shows | cdready predicts | "
                "agree (default mount) | agree (-o unhide) |")
        lines = [head, "|" + "---|" * 7]
        for r in rows:
            lines.append("| " + " | ".join(x.replace("|", "\\|") for x in r) + " |")

        # Joliet: cdready must find a record exactly when the driver lists it
        # under its recorded name and opens it under that name.
        lines += ["", "Joliet names (genisoimage -J -joliet-long, patched), mounted with iocharset=:", "",
                  "| recorded name | iocharset | the driver lists (what opens the record) | "
                  "its recorded name opens | cdready |",
                  "|---|---|---|---|---|"]
        if all(k in cases for k in ("jl_utf8", "jl_iso8859-1", "jc_utf8", "jc_iso8859-1")):
            for r in joliet_rows(cases, jrecords):
                lines.append("| %s | %s | %s | %s | %s |" % (r["record"], r["cs"], r["listed"], r["opens"],
                                                             r["cdready"]))
                c.check(r["agree"], "joliet %s, %s: cdready finds it exactly when the driver shows it as recorded"
                        % (r["record"], r["cs"]), repr(r))
        else:
            c.check(False, "joliet: every run reported")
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
