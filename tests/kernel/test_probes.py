#!/usr/bin/env python3
"""threadprobe and mapprobe, i386 builds, run natively on a real 64-bit
kernel in the test VM, must answer exactly as they do under qemu-i386 on
the host (where the rest of the suite runs them)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm  # noqa: E402

# (case name, program, arguments)
CASES = [
    ("threadprobe_report", "threadprobe", []),
    ("threadprobe_t", "threadprobe", ["-t"]),
    ("threadprobe_t_extra", "threadprobe", ["-t", "more"]),
    ("threadprobe_h", "threadprobe", ["-h"]),
    ("threadprobe_bad", "threadprobe", ["-hx"]),
    ("mapprobe", "mapprobe", []),
    ("mapprobe_args", "mapprobe", ["ignored", "-x"]),
]


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def run(cache, build):
    progs = {p: vm.find_in_build(build, p) for p in ("threadprobe", "mapprobe")}
    missing = [p for p, path in progs.items() if not path]
    if missing:
        raise vm.Skip("no i386 %s in %s: build the i386 tree first" % (", ".join(missing), build))
    qemu = shutil.which("qemu-i386")
    if not qemu:
        raise vm.Skip("qemu-i386 (qemu-user) is not installed")
    for p, path in progs.items():
        if vm.elf_info(path)[0] != 32:
            raise vm.Skip("%s is not a 32-bit program" % path)

    c = vm.Checker()
    with tempfile.TemporaryDirectory(prefix="kernel-probes.") as tmp:
        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"))
        # The same absolute paths as on the host, so that argv[0] and with it
        # every message are the same in both runs.
        for p, path in progs.items():
            path = os.path.abspath(path)
            progs[p] = path
            machine.add_program(path, path, extra_libs=["libpthread.so.0"])
        script = ". /harness.sh\nrun_case uname uname -m\n"
        for name, prog, args in CASES:
            script += "run_case %s %s\n" % (name, " ".join(shell_quote(a) for a in [progs[prog]] + args))
        res = machine.run(script)
        print("probes: boot and cases took %.1f s" % res.elapsed)
        native = res.cases()
        c.equal(native["uname"].stdout, "x86_64\n", "the VM runs a 64-bit kernel")
        for name, prog, args in CASES:
            emu = subprocess.run([qemu, progs[prog]] + args, capture_output=True, timeout=60,
                                 stdin=subprocess.DEVNULL)
            got = native.get(name)
            if not c.check(got is not None, "%s: ran natively" % name):
                continue
            want = vm.Case(name, emu.returncode, emu.stdout.decode("utf-8", "replace"),
                           emu.stderr.decode("utf-8", "replace"))
            detail = "native:\n%r\nqemu-i386:\n%r" % (got, want)
            c.equal(got.rc, want.rc, "%s: exit status as under qemu-i386" % name, detail)
            c.equal(got.stdout, want.stdout, "%s: stdout as under qemu-i386" % name, detail)
            c.equal(got.stderr, want.stderr, "%s: stderr as under qemu-i386" % name, detail)
            print("     native %s: exit %d, stdout %r" % (name, got.rc, got.stdout))
        # What a 64-bit kernel with NPTL and free ranges must give, whatever
        # the emulator says.
        c.equal(native["threadprobe_t"].stdout, "nptl\n", "threadprobe -t names NPTL")
        c.equal(native["threadprobe_report"].rc, 3, "threadprobe's full run ends with 3 on NPTL")
        c.equal((native["mapprobe"].rc, native["mapprobe"].stderr), (0, ""),
                "mapprobe finds both ranges free in a fresh process")
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--build", required=True, help="the i386 build tree")
    args = ap.parse_args()
    return run(args.cache, args.build)


if __name__ == "__main__":
    vm.main_wrapper(main)
