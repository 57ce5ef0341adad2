#!/usr/bin/env python3
"""What a DESTDIR install of one build holds: exactly its target's set, each
file of that target's architecture (as `file` sees it), the Linux binaries
hardened, the PE files with their DLL characteristics, no build path in any
file, the rsyslog examples as the sources have them, each install component
holding its own part only, and nothing written into the build tree."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ARCH = {
    # target: (ELF as `file` names it, PE as `file` names it, Wine folder, C library)
    "x86_64": ("ELF 64-bit LSB .*x86-64", "PE32\\+ executable .*x86-64", "x86_64",
               "/lib/x86_64-linux-gnu/libc.so.6"),
    "i386": ("ELF 32-bit LSB .*Intel 80386", "PE32 executable .*Intel 80386", "i386",
             "/usr/lib32/libc.so.6"),
}


def run(*cmd, env=None, check=True):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace", env=env)
    if check and p.returncode != 0:
        raise SystemExit("FAIL: %s exited %d:\n%s" % (" ".join(cmd), p.returncode, p.stdout))
    return p.stdout


def expected_set(a):
    """Installed path -> component, for this build's target."""
    w = ARCH[a.target][2]
    mods = "%s/brisande" % a.libdir
    files = {
        "%s/cdready" % a.bindir: "cdready",
        "%s/man1/cdready.1" % a.mandir: "cdready",
        "%s/tallyd" % a.sbindir: "tallyd",
        "%s/tallyd.service" % a.unitdir: "tallyd",
        "%s/logrotate.d/tallyd" % a.sysconfdir: "tallyd",
        "%s/man8/tallyd.8" % a.mandir: "tallyd",
        "%s/examples/brisande-sender.conf" % a.docdir: "tallyd",
        "%s/tallyreport" % a.bindir: "tallyreport",
        "%s/man1/tallyreport.1" % a.mandir: "tallyreport",
        "%s/examples/brisande-receiver.conf" % a.docdir: "tallyreport",
        "%s/examples/brisande-receiver.logrotate" % a.docdir: "tallyreport",
        "%s/pmkeep" % a.bindir: "wine",
        "%s/hostopen" % a.bindir: "wine",
        "%s/brisande-wine-setup" % a.bindir: "wine",
        "%s/%s-unix/pmkeep.exe.so" % (mods, w): "wine",
        "%s/%s-windows/pmkeep.exe" % (mods, w): "wine",
        "%s/%s-windows/webwrap.exe" % (mods, w): "wine",
        "%s/man1/pmkeep.1" % a.mandir: "wine",
        "%s/man1/webwrap.1" % a.mandir: "wine",
        "%s/man1/hostopen.1" % a.mandir: "wine",
        "%s/man1/brisande-wine-setup.1" % a.mandir: "wine",
    }
    if a.target == "i386":
        files.update({
            "%s/threadprobe" % a.bindir: "probes",
            "%s/mapprobe" % a.bindir: "probes",
            "%s/man1/threadprobe.1" % a.mandir: "probes",
            "%s/man1/mapprobe.1" % a.mandir: "probes",
        })
    return files


def installed(root):
    out = set()
    for d, _, names in os.walk(root):
        for n in names:
            out.add("/" + os.path.relpath(os.path.join(d, n), root))
    return out


def install(a, root, component=None):
    env = dict(os.environ, DESTDIR=root)
    cmd = [a.cmake, "--install", a.build]
    if component:
        cmd += ["--component", component]
    run(*cmd, env=env)


def snapshot(tree):
    state = {}
    for d, dirs, names in os.walk(tree):
        if d == tree:
            # ctest's own records and a log of the run beside them change
            # while this test runs beside others.
            dirs[:] = [x for x in dirs if x != "Testing"]
            names = [n for n in names if not n.endswith(".log")]
        for n in names:
            p = os.path.join(d, n)
            try:
                st = os.lstat(p)
            except FileNotFoundError:
                continue
            state[p] = (st.st_size, st.st_mtime_ns)
    return state


def readelf(*args):
    return run("readelf", "-W", *args)


def libc_checked_functions(libc):
    """Names F for which the C library offers the checked __F_chk."""
    names = set()
    for line in readelf("--dyn-syms", libc).splitlines():
        m = re.search(r"\s__(\w+)_chk(@\S+)?$", line)
        if m:
            names.add(m.group(1))
    return names


def our_compile_units(path, source):
    """(name, producer) of every compile unit built from this project's sources."""
    text = run("readelf", "--debug-dump=info", path, check=False)
    units, cur = [], {}
    for line in text.splitlines():
        if "DW_TAG_compile_unit" in line:
            if cur:
                units.append(cur)
            cur = {}
        m = re.search(r"DW_AT_(producer|name|comp_dir)\s*:\s*(?:\(.*?\):\s*)?(.*)$", line)
        if m and m.group(1) not in cur:
            cur[m.group(1)] = m.group(2).strip()
    if cur:
        units.append(cur)
    ours = []
    for u in units:
        name = u.get("name", "")
        if not os.path.isabs(name):
            name = os.path.join(u.get("comp_dir", ""), name)
        if name.startswith(source + "/"):
            ours.append((name, u.get("producer", "")))
    return ours


def compiled_with_fortify(build, target):
    """Whether the build compiled TARGET with FORTIFY. A program may import
    plain memcpy with FORTIFY on, when no call site has a size the compiler
    knows (std::string's inline copies, for one): no checked call to import.
    Compiler switches are not kept in the binary, so ask the build."""
    for d, _, names in os.walk(build):
        if os.path.basename(d) == target + ".dir" and "flags.make" in names:
            with open(os.path.join(d, "flags.make")) as f:
                return re.search(r"-D_FORTIFY_SOURCE=[1-3]\b", f.read()) is not None
    return False


def check_elf(path, rel, a, checked):
    errors = []
    dyn = readelf("-d", path)
    head = readelf("-h", path)
    phdr = readelf("-l", path)
    if not re.search(r"\(FLAGS\)\s+.*BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dyn):
        errors.append("no BIND_NOW")
    if "GNU_RELRO" not in phdr:
        errors.append("no RELRO segment")
    is_program = rel.startswith((a.bindir + "/", a.sbindir + "/"))
    if is_program:
        fixed = os.path.basename(rel) == "mapprobe"
        if fixed and "EXEC (Executable file)" not in head:
            errors.append("mapprobe must be a fixed-address executable, not PIE")
        if not fixed and not re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dyn):
            errors.append("not a position-independent executable")
    imports = set()
    for line in readelf("--dyn-syms", path).splitlines():
        f = line.split()
        if len(f) >= 8 and f[6] == "UND":
            imports.add(f[7].split("@")[0])
    protector = imports & {"__stack_chk_fail", "__stack_chk_fail_local"}
    units = our_compile_units(path, a.source)
    if units:
        bare = [n for n, p in units if "-fstack-protector-strong" not in p and "-fstack-protector-all" not in p]
        if bare:
            errors.append("built without a stack protector: %s" % ", ".join(sorted(set(bare))))
    elif not protector:
        errors.append("no debug information, and no stack protector imported")
    fortified = {i for i in imports if re.fullmatch(r"__\w+_chk", i)}
    plain = {i for i in imports if i in checked}
    if plain and not fortified and not compiled_with_fortify(a.build, os.path.basename(rel)):
        errors.append("calls %s but no checked (FORTIFY) function" % ", ".join(sorted(plain)))
    summary = "%s %s stack-protector(%s) fortify(%s)" % (
        "BIND_NOW RELRO" if not errors else "(see failures)",
        "EXEC" if "EXEC (" in head else "PIE" if " PIE" in dyn else "DYN",
        ",".join(sorted(protector)) or "compiled in, no function needs one",
        ",".join(sorted(fortified)) or "no checkable call")
    return errors, summary


def check_pe(path, a):
    objdump = a.objdump
    dump = run(objdump, "-p", path)
    m = re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)", dump)
    flags = int(m.group(1), 16) if m else 0
    want = {"DYNAMIC_BASE": 0x40, "NX_COMPAT": 0x100}
    if a.target == "x86_64":
        want["HIGH_ENTROPY_VA"] = 0x20
    errors = ["no %s" % n for n, bit in want.items() if not flags & bit]
    # Relocations stripped (IMAGE_FILE_RELOCS_STRIPPED) would pin the image to
    # its base whatever DYNAMIC_BASE says. An image that needs no fixups at
    # all (x86_64 code is position-relative) has no .reloc section, rightly.
    if "relocations stripped" in dump:
        errors.append("relocations stripped: the image cannot move")
    return errors, "DllCharacteristics 0x%04x (%s)" % (flags, " ".join(sorted(want)))


def is_wine_stub(path):
    with open(path, "rb") as f:
        f.seek(64)
        return f.read(20) == b"Wine placeholder DLL"


def build_paths_in(path, paths, tmp):
    """The build-side paths that a file holds outside its debug information."""
    data_path = path
    kind = run("file", "-b", path)
    if kind.startswith("ELF") or kind.startswith("PE"):
        data_path = os.path.join(tmp, "stripped")
        run("objcopy", "--strip-debug", path, data_path)
    with open(data_path, "rb") as f:
        data = f.read()
    return [p for p in paths if p and p.encode() in data]


def check_service_files(root, a):
    """The daemon's unit starts the installed daemon (tallyd.service, the
    test beside the unit, verifies it); the logrotate snippet parses and
    leaves the reopening to the daemon."""
    errors = []
    unit = root + "%s/tallyd.service" % a.unitdir
    snippet = root + "%s/logrotate.d/tallyd" % a.sysconfdir
    with open(unit) as f:
        lines = f.read().splitlines()
    if "Type=forking" not in lines:
        errors.append("tallyd.service: not Type=forking")
    if "ExecStart=%s/tallyd" % a.sbindir not in lines:
        errors.append("tallyd.service does not start %s/tallyd" % a.sbindir)
    with open(snippet) as f:
        words = [l.strip() for l in f]
    # The daemon makes the new log itself: no copy, no file made by
    # logrotate, and the copies keep their .N names.
    if "copytruncate" in words:
        errors.append("logrotate.d/tallyd copies and truncates")
    for word in ("nocreate", "nodateext", "delaycompress"):
        if word not in words:
            errors.append("logrotate.d/tallyd lacks %s" % word)
    if "/var/log/brisande.log {" not in words:
        errors.append("logrotate.d/tallyd names another file")
    logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
    with tempfile.TemporaryDirectory() as tmp:
        parsed = run(logrotate, "-d", "-s", os.path.join(tmp, "state"), snippet, check=False)
    if "rotating pattern: /var/log/brisande.log" not in parsed:
        errors.append("logrotate does not read the snippet: %s" % parsed)
    return errors


def content(path):
    with open(path, "rb") as f:
        return f.read()


def check_examples(root, a, have):
    """The rsyslog examples are the source tree's, as they stand."""
    errors = []
    for rel in sorted(p for p in have if p.startswith(a.docdir + "/examples/")):
        name = os.path.basename(rel)
        source = os.path.join(a.source, "tallyd", "rsyslog", name)
        if not os.path.exists(source) or content(root + rel) != content(source):
            errors.append("%s is not tallyd/rsyslog/%s" % (rel, name))
    return errors


def main():
    ap = argparse.ArgumentParser()
    for opt in ("cmake", "build", "source", "target", "bindir", "sbindir", "libdir", "mandir",
                "docdir", "sysconfdir", "unitdir", "objdump"):
        ap.add_argument("--" + opt, required=True)
    ap.add_argument("--sysroot", default="")
    a = ap.parse_args()
    a.source = os.path.realpath(a.source)
    a.build = os.path.realpath(a.build)
    elf_re, pe_re, _, libc = ARCH[a.target]
    checked = libc_checked_functions(libc)
    want = expected_set(a)
    failures = []

    with tempfile.TemporaryDirectory(prefix="brisande-install.") as tmp:
        before = snapshot(a.build)
        root = os.path.join(tmp, "root")
        install(a, root)
        after = snapshot(a.build)
        changed = sorted(p for p in after if before.get(p) != after[p]
                         and not re.search(r"/install_manifest(_\w+)?\.txt$", p))
        if changed:
            failures.append("the install wrote into the build tree: %s" % ", ".join(changed))

        have = installed(root)
        for p in sorted(set(want) - have):
            failures.append("missing: %s" % p)
        for p in sorted(have - set(want)):
            failures.append("not of this target's set: %s" % p)

        forbidden = [a.source, a.build, os.path.realpath(a.sysroot) if a.sysroot else ""]
        for rel in sorted(have & set(want)):
            path = root + rel
            kind = run("file", "-b", path).strip()
            errors = []
            note = kind.split(",")[0]
            if kind.startswith("ELF"):
                if not re.match(elf_re, kind):
                    errors.append("not this target's ELF: %s" % kind)
                e, note = check_elf(path, rel, a, checked)
                errors += e
            elif kind.startswith("PE"):
                if not re.match(pe_re, kind):
                    errors.append("not this target's PE: %s" % kind)
                if is_wine_stub(path):
                    note = "Wine's stand-in module (no code of its own)"
                else:
                    e, note = check_pe(path, a)
                    errors += e
            leaked = build_paths_in(path, forbidden, tmp)
            if leaked:
                errors.append("holds the build path(s) %s" % ", ".join(leaked))
            print("%-55s %s" % (rel, note))
            failures += ["%s: %s" % (rel, e) for e in errors]

        failures += check_service_files(root, a)
        failures += check_examples(root, a, have & set(want))

        # Each component holds its own part of the set and nothing else.
        for comp in sorted(set(want.values())):
            croot = os.path.join(tmp, "component-" + comp)
            install(a, croot, comp)
            got = installed(croot)
            mine = {p for p, c in want.items() if c == comp}
            if got != mine:
                failures.append("component %s: extra %s, missing %s" % (
                    comp, sorted(got - mine), sorted(mine - got)))

    for f in failures:
        print("FAIL: " + f)
    print("%d files checked, %d failures" % (len(want), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
