#!/usr/bin/env python3
"""Each package holds what its role and architecture say, in Debian's
places, and the Wine-side packages of the two architectures share no path
whose contents differ."""
import os
import re
import subprocess
import sys
import tempfile

TRIPLET = {"amd64": "x86_64-linux-gnu", "i386": "i386-linux-gnu"}
WINE = {"amd64": "x86_64", "i386": "i386"}
FILE = {"amd64": ("ELF 64-bit LSB .*x86-64", "PE32\\+ executable .*x86-64"),
        "i386": ("ELF 32-bit LSB .*Intel 80386", "PE32 executable .*Intel 80386")}


def expected(pkg, arch):
    t, w = TRIPLET[arch], WINE[arch]
    mods = "/usr/lib/%s/brisande" % t
    common = {"/usr/share/doc/%s/copyright" % pkg, "/usr/share/doc/%s/changelog.gz" % pkg}
    if pkg in ("brisande-probes", "brisande-wine", "brisande-wine32", "brisande-wine64"):
        common.add("/usr/share/lintian/overrides/%s" % pkg)
    files = {
        "brisande-cdready": {"/usr/bin/cdready", "/usr/share/man/man1/cdready.1.gz"},
        "brisande-tallyd": {"/usr/sbin/tallyd", "/lib/systemd/system/tallyd.service",
                            "/etc/logrotate.d/tallyd", "/usr/share/man/man8/tallyd.8.gz",
                            "/usr/share/doc/brisande-tallyd/examples/brisande-sender.conf"},
        "brisande-tallyreport": {"/usr/bin/tallyreport", "/usr/share/man/man1/tallyreport.1.gz",
                                 "/usr/share/doc/brisande-tallyreport/examples/brisande-receiver.conf",
                                 "/usr/share/doc/brisande-tallyreport/examples/brisande-receiver.logrotate"},
        "brisande-probes": {"/usr/bin/threadprobe", "/usr/bin/mapprobe",
                            "/usr/share/man/man1/threadprobe.1.gz", "/usr/share/man/man1/mapprobe.1.gz"},
        "brisande-wine": {"/usr/bin/pmkeep", "/usr/bin/hostopen", "/usr/bin/brisande-wine-setup",
                          "/usr/share/man/man1/pmkeep.1.gz", "/usr/share/man/man1/webwrap.1.gz",
                          "/usr/share/man/man1/hostopen.1.gz", "/usr/share/man/man1/brisande-wine-setup.1.gz"},
        "brisande-wine32": {mods + "/i386-unix/pmkeep.exe.so", mods + "/i386-windows/pmkeep.exe",
                            mods + "/i386-windows/webwrap.exe"},
        "brisande-wine64": {mods + "/x86_64-unix/pmkeep.exe.so", mods + "/x86_64-windows/pmkeep.exe",
                            mods + "/x86_64-windows/webwrap.exe"},
    }[pkg]
    return files | common


def main():
    debs_dir = sys.argv[1]
    debs = sorted(f for f in os.listdir(debs_dir) if f.endswith(".deb") and "-dbgsym_" not in f)
    want_pkgs = {("brisande-cdready", "amd64"), ("brisande-tallyd", "amd64"), ("brisande-tallyreport", "amd64"),
                 ("brisande-wine", "amd64"), ("brisande-wine64", "amd64"), ("brisande-cdready", "i386"),
                 ("brisande-tallyd", "i386"), ("brisande-tallyreport", "i386"), ("brisande-probes", "i386"),
                 ("brisande-wine", "i386"), ("brisande-wine32", "i386")}
    have_pkgs = set()
    failures = []
    contents = {}
    with tempfile.TemporaryDirectory() as tmp:
        for deb in debs:
            pkg, _, rest = deb.partition("_")
            arch = rest.rsplit("_", 1)[1][:-4]
            have_pkgs.add((pkg, arch))
            path = os.path.join(debs_dir, deb)
            root = os.path.join(tmp, deb)
            subprocess.run(["dpkg-deb", "-x", path, root], check=True)
            files = set()
            for d, _, names in os.walk(root):
                for n in names:
                    files.add("/" + os.path.relpath(os.path.join(d, n), root))
            want = expected(pkg, arch)
            for f in sorted(want - files):
                failures.append("%s: missing %s" % (deb, f))
            for f in sorted(files - want):
                failures.append("%s: unexpected %s" % (deb, f))
            elf_re, pe_re = FILE[arch]
            for f in sorted(files & want):
                kind = subprocess.run(["file", "-b", root + f], stdout=subprocess.PIPE, text=True).stdout
                if kind.startswith("ELF") and not re.match(elf_re, kind):
                    failures.append("%s: %s is not an %s ELF file: %s" % (deb, f, arch, kind.strip()))
                if kind.startswith("PE") and not re.match(pe_re, kind):
                    failures.append("%s: %s is not an %s PE file: %s" % (deb, f, arch, kind.strip()))
                if kind.startswith("ELF") and "not stripped" in kind:
                    failures.append("%s: %s is not stripped" % (deb, f))
                with open(root + f, "rb") as fh:
                    contents[(pkg, arch, f)] = fh.read()
            print("%-45s %d files" % (deb, len(files)))
        for p in sorted(want_pkgs - have_pkgs):
            failures.append("package not built: %s_%s" % p)
        for p in sorted(have_pkgs - want_pkgs):
            failures.append("package not expected: %s_%s" % p)

        # The Windows programs of both architectures may be installed together.
        wine32 = {f: c for (p, a, f), c in contents.items() if p == "brisande-wine32"}
        wine64 = {f: c for (p, a, f), c in contents.items() if p == "brisande-wine64"}
        clash = [f for f in set(wine32) & set(wine64) if wine32[f] != wine64[f]]
        for f in sorted(clash):
            failures.append("brisande-wine32 and brisande-wine64 differ at %s" % f)

    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
