#!/usr/bin/env python3
"""threadprobe and mapprobe, i386 builds, run natively on a real kernel in
the test VM (the 64-bit one, or the product's own 32-bit 686 kernel, which
places programs differently), must answer exactly as they do under qemu-i386
on the host (where the rest of the suite runs them)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm  # noqa: E402

# Helpers from the probes' own i386 test build, found by file name: they
# shape the process the way older C libraries, other thread packages or a
# crowded address space would, so the native runs reach every branch.
SHIMS = {
    "export": "libthreadprobe_shim_export.so",
    "patch": "libthreadprobe_shim_patch.so",
    "refuse": "libthreadprobe_shim_refuse.so",
    "straddle": "libthreadprobe_shim_straddle.so",
    "occupy": "libmapprobe_occupy_shim.so",
}
FAKE_PTHREADS = ["forking", "create_fails", "only_create", "only_join", "null_create"]

# (case name, program, arguments, environment, whether the addresses that
# the system chose may differ between the real kernel and the emulator)
EXTRA = [
    ("tp_export", "threadprobe", [], {"LD_PRELOAD": "export"}, False),
    ("tp_patch", "threadprobe", [], {"LD_PRELOAD": "patch"}, False),
    ("tp_refuse", "threadprobe", [], {"LD_PRELOAD": "refuse"}, False),
    ("tp_straddle", "threadprobe", [], {"LD_PRELOAD": "straddle"}, False),
    ("mp_low_taken", "mapprobe", [], {"LD_PRELOAD": "occupy", "MAPPROBE_TEST_OCCUPY": "0x800000"}, True),
    ("mp_high_taken", "mapprobe", [], {"LD_PRELOAD": "occupy", "MAPPROBE_TEST_OCCUPY": "0x65500000"}, True),
    ("mp_edges_free", "mapprobe", [], {"LD_PRELOAD": "occupy",
                                       "MAPPROBE_TEST_OCCUPY": "0x10f000:0x1000000:0x6542f000:0x65830000"}, False),
] + [("tp_fake_%s%s" % (f, suffix), "threadprobe", args, {"LD_LIBRARY_PATH": "fake:" + f}, False)
     for f in FAKE_PTHREADS for suffix, args in (("", []), ("_t", ["-t"]))]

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


def find_file(build, name):
    for root, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        if name in files:
            return os.path.join(root, name)
    return None


def mask_addresses(text):
    return re.sub(r"0x[0-9a-fA-F]+", "0x…", text)


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


# What `uname -m` says on each kernel.
MACHINE = {"cloud-amd64": "x86_64\n", "686": "i686\n"}

# Enough fresh processes that every load address the kernel may randomise
# to has had its chance to fall into a range.
REPEATS = 20


def run(cache, build, kernel):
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
        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"), kernel=kernel)
        # The same absolute paths as on the host, so that argv[0] and with it
        # every message are the same in both runs.
        for p, path in progs.items():
            path = os.path.abspath(path)
            progs[p] = path
            machine.add_program(path, path, extra_libs=["libpthread.so.0"])
        script = ". /harness.sh\nrun_case uname uname -m\n"
        script += ("run_case mapprobe_repeat sh -c 'n=0; i=0; while [ $i -lt %d ]; do "
                   "%s 2>/dev/null && n=$((n + 1)); i=$((i + 1)); done; echo $n'\n"
                   % (REPEATS, shell_quote(progs["mapprobe"])))
        for name, prog, args in CASES:
            script += "run_case %s %s\n" % (name, " ".join(shell_quote(a) for a in [progs[prog]] + args))
        helpers = {k: find_file(build, v) for k, v in SHIMS.items()}
        for f in FAKE_PTHREADS:
            lib = None
            for root, _, files in os.walk(build):
                if os.path.basename(root) == f and "libpthread.so.0" in files:
                    lib = os.path.join(root, "libpthread.so.0")
                    break
            helpers["fake:" + f] = lib
        extra = []
        for name, prog, args, env, masked in EXTRA:
            env_real = {}
            for k, v in env.items():
                key = v if k in ("LD_PRELOAD", "LD_LIBRARY_PATH") else None
                if key is None:
                    env_real[k] = v
                    continue
                path = helpers.get(key)
                if not path:
                    print("skip %s: no %s in %s" % (name, key, build))
                    break
                path = os.path.abspath(path)
                machine.add_program(path, path)
                env_real[k] = path if k == "LD_PRELOAD" else os.path.dirname(path)
            else:
                extra.append((name, prog, args, env_real, masked))
                script += "run_case %s env %s %s\n" % (name, " ".join(
                    shell_quote("%s=%s" % kv) for kv in sorted(env_real.items())),
                    " ".join(shell_quote(a) for a in [progs[prog]] + args))
        res = machine.run(script)
        print("probes: boot and cases took %.1f s" % res.elapsed)
        native = res.cases()
        c.equal(native["uname"].stdout, MACHINE[kernel], "the VM runs the %s kernel" % kernel)
        for name, prog, args, env, masked in [c_ + ({}, False) for c_ in CASES] + extra:
            qenv = []
            for kv in sorted(env.items()):
                qenv += ["-E", "%s=%s" % kv]
            emu = subprocess.run([qemu] + qenv + [progs[prog]] + args, capture_output=True,
                                 timeout=60, stdin=subprocess.DEVNULL)
            got = native.get(name)
            if not c.check(got is not None, "%s: ran natively" % name):
                continue
            want = vm.Case(name, emu.returncode, emu.stdout.decode("utf-8", "replace"),
                           emu.stderr.decode("utf-8", "replace"))
            detail = "native:\n%r\nqemu-i386:\n%r" % (got, want)
            fix = mask_addresses if masked else (lambda t: t)
            c.equal(got.rc, want.rc, "%s: exit status as under qemu-i386" % name, detail)
            c.equal(fix(got.stdout), fix(want.stdout), "%s: stdout as under qemu-i386" % name, detail)
            c.equal(fix(got.stderr), fix(want.stderr), "%s: stderr as under qemu-i386%s"
                    % (name, " (addresses aside)" if masked else ""), detail)
            print("     native %s: exit %d, stdout %r, stderr %r" % (name, got.rc, got.stdout, got.stderr))
            if masked:
                print("     qemu-i386 %s: stderr %r" % (name, want.stderr))
        # What a 64-bit kernel with NPTL and free ranges must give, whatever
        # the emulator says.
        c.equal(native["threadprobe_t"].stdout, "nptl\n", "threadprobe -t names NPTL")
        c.equal(native["threadprobe_report"].rc, 3, "threadprobe's full run ends with 3 on NPTL")
        c.equal((native["mapprobe"].rc, native["mapprobe"].stderr), (0, ""),
                "mapprobe finds both ranges free in a fresh process")
        c.equal(native["mapprobe_repeat"].stdout, "%d\n" % REPEATS,
                "mapprobe finds both ranges free in every one of %d fresh processes" % REPEATS,
                repr(native["mapprobe_repeat"]))
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--build", required=True, help="the i386 build tree")
    vm.add_kernel_option(ap)
    args = ap.parse_args()
    return run(args.cache, args.build, args.kernel)


if __name__ == "__main__":
    vm.main_wrapper(main)
