"""The booted-system suite: a lean Debian 12 root made by mmdebstrap, the
target's packages installed into it by apt (their dependencies and
maintainer scripts run as on a real install; an i386 root's as i386, under a
private binfmt_misc instance), booted with Debian's own kernel under
qemu-system and systemd as PID 1. guest/checks.py runs as a unit after
multi-user.target and leaves its results on a second disk.

    python3 system.py --arch amd64|i386 --kernel-cache DIR --debs DIR --work DIR

The base root is cached in WORK, keyed by what went into it; a warm run only
installs the packages under test into a copy."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
import vm  # noqa: E402  (the kernel suite's initramfs and module helpers)
import userns  # noqa: E402

SUITE = "bookworm"
MIRROR = "http://deb.debian.org/debian"
# What the checks need beyond minbase, and nothing more: no kernel package and
# no initramfs-tools (the harness boots the cached kernel), which under
# qemu-user would cost most of the time.
INCLUDES = ["systemd-sysv", "udev", "dbus", "logrotate", "procps", "kmod", "python3-minimal"]
PACKAGES = ["brisande-tallyd", "brisande-cdready"]
KERNELS = {"amd64": "cloud-amd64", "i386": "686"}
# The drivers that must be in before the root can be mounted; udev in the
# booted root loads the rest from its /lib/modules.
BOOT_MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
# Timers that would start their own work in the middle of the checks (the
# checks rotate the log themselves).
QUIET_TIMERS = ["apt-daily.timer", "apt-daily-upgrade.timer", "logrotate.timer", "man-db.timer",
                "e2scrub_all.timer", "fstrim.timer", "dpkg-db-backup.timer"]
FSTAB = ("/dev/vda / ext4 rw,errors=remount-ro 0 1\n"
         # what Debian's installer writes for the CD drive
         "/dev/sr0 /media/cdrom0 udf,iso9660 user,noauto 0 0\n")


def step(text):
    print("== %s (%s)" % (text, time.strftime("%H:%M:%S")), flush=True)


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def qemu_static(work):
    """Debian's static qemu-i386, unpacked (never installed: its package
    would register itself with the machine's binfmt_misc)."""
    folder = os.path.join(work, "qemu-user-static")
    prog = os.path.join(folder, "root", "usr", "bin", "qemu-i386-static")
    if os.path.isfile(os.path.join(folder, "ready")):
        return prog
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    try:  # apt downloads as _apt where that user may write
        shutil.chown(folder, "_apt")
    except (LookupError, OSError):
        pass
    dl = subprocess.run(["apt-get", "download", "-q", "qemu-user-static"], cwd=folder)
    if dl.returncode != 0:
        sh(["apt-get", "update", "-qq"])
        sh(["apt-get", "download", "-q", "qemu-user-static"], cwd=folder)
    deb = glob.glob(os.path.join(folder, "*.deb"))[0]
    sh(["dpkg-deb", "-x", deb, os.path.join(folder, "root")])
    os.remove(deb)
    open(os.path.join(folder, "ready"), "w").close()
    return prog


def in_userns(cmd, qemu):
    rc = userns.run(cmd, qemu)
    if rc != 0:
        raise vm.VMError("%s: status %d" % (" ".join(cmd[:3]), rc))


def base_root(work, arch, qemu):
    """The cached minbase root as a tar, made anew when its key changed."""
    tar = os.path.join(work, "root-%s.tar" % arch)
    version = subprocess.run(["mmdebstrap", "--version"], capture_output=True, text=True).stdout.strip()
    key = "%s %s %s %s %s\n" % (SUITE, MIRROR, arch, ",".join(INCLUDES), version)
    try:
        with open(tar + ".key") as f:
            if f.read() == key and os.path.isfile(tar):
                print("base root kept from an earlier run: %s" % tar)
                return tar
    except OSError:
        pass
    t0 = time.monotonic()
    for p in (tar, tar + ".key", tar + ".part"):
        if os.path.exists(p):
            os.remove(p)
    log = os.path.join(work, "mmdebstrap-%s.log" % arch)
    with open(log, "w") as out:
        rc = subprocess.run([sys.executable, userns.__file__] + (["--qemu-i386", qemu] if qemu else []) +
                            ["--", "mmdebstrap", "--quiet", "--variant=minbase", "--architectures=" + arch,
                             "--skip=check/qemu", "--include=" + ",".join(INCLUDES), "--format=tar",
                             "--dpkgopt=force-unsafe-io", SUITE, tar + ".part", MIRROR],
                            stdout=out, stderr=subprocess.STDOUT).returncode
    if rc != 0:
        with open(log) as f:
            print(f.read()[-3000:])
        raise vm.VMError("mmdebstrap failed (%s)" % log)
    os.rename(tar + ".part", tar)
    with open(tar + ".key", "w") as f:
        f.write(key)
    print("base root made in %.0f s" % (time.monotonic() - t0))
    return tar


def package_files(debs, arch):
    files = []
    for p in PACKAGES:
        found = sorted(glob.glob(os.path.join(debs, "%s_*_%s.deb" % (p, arch))))
        if not found:
            raise vm.Skip("no %s package for %s in %s (the package suite builds them)" % (p, arch, debs))
        files.append(found[-1])
    return files


def prepare_tree(tree, tar, arch, qemu, debs, moddir):
    """The base root unpacked, the packages installed by apt, the kernel's
    modules, the installer's fstab and user, and the checks' unit."""
    if os.path.exists(tree):
        shutil.rmtree(tree)
    os.makedirs(tree)
    sh(["tar", "-xf", tar, "-C", tree, "--numeric-owner"])
    os.makedirs(os.path.join(tree, "tmp", "debs"), exist_ok=True)
    names = []
    for deb in package_files(debs, arch):
        shutil.copy(deb, os.path.join(tree, "tmp", "debs"))
        names.append("/tmp/debs/" + os.path.basename(deb))
    version = os.path.basename(moddir)
    shutil.copytree(moddir, os.path.join(tree, "usr", "lib", "modules", version), symlinks=True)
    checks = os.path.join(tree, "usr", "local", "lib", "brisande-checks")
    os.makedirs(checks, exist_ok=True)
    shutil.copy(os.path.join(HERE, "guest", "checks.py"), checks)
    with open(os.path.join(HERE, "guest", "brisande-checks.service")) as f:
        unit = f.read().replace("@ARCH@", arch)
    with open(os.path.join(tree, "etc", "systemd", "system", "brisande-checks.service"), "w") as f:
        f.write(unit)
    dropin = os.path.join(tree, "etc", "systemd", "system", "tallyd.service.d")
    os.makedirs(dropin, exist_ok=True)
    with open(os.path.join(dropin, "kill.conf"), "w") as f:
        f.write("# a denied system call ends the daemon, so that none can pass unseen\n"
                "[Service]\nSystemCallErrorNumber=kill\n")
    with open(os.path.join(tree, "etc", "fstab"), "w") as f:
        f.write(FSTAB)
    with open(os.path.join(tree, "etc", "hostname"), "w") as f:
        f.write("brisande-%s\n" % arch)
    script = " && ".join([
        "mount --rbind /proc %s/proc" % tree,
        "chroot %s sh -c %s" % (tree, shlex_quote(" && ".join([
            "export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8",
            "apt-get install -y -q --no-install-recommends %s >/tmp/apt-install.log 2>&1 || "
            "{ cat /tmp/apt-install.log; exit 1; }" % " ".join(names),
            "depmod -a %s" % version,
            "useradd -m -s /bin/bash -G cdrom player",
            "mkdir -p /media/cdrom0",
            "systemctl enable brisande-checks.service",
            "systemctl mask %s" % " ".join(QUIET_TIMERS),
            "rm -rf /tmp/debs",
        ]))),
        "umount -l %s/proc" % tree,
    ])
    t0 = time.monotonic()
    in_userns(["sh", "-c", script], qemu)
    print("packages installed by apt in %.0f s: %s" % (time.monotonic() - t0, " ".join(os.path.basename(n) for n in names)))


def shlex_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def make_image(tree, image):
    used = int(subprocess.run(["du", "-sm", tree], capture_output=True, text=True, check=True).stdout.split()[0])
    if os.path.exists(image):
        os.remove(image)
    sh(["mke2fs", "-q", "-t", "ext4", "-d", tree, "-L", "root", "-F", image, "%dM" % (used + 400)])


def make_disc(work, name):
    """A bridge disc, as Windows software ships on: ISO 9660 with Rock Ridge
    and Joliet names, and a UDF tree of the same files, which mount(8)
    mounts as UDF under the installer's udf,iso9660 line."""
    src = os.path.join(work, name + ".tree")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(os.path.join(src, "Setup"))
    for path, text in (("Setup/Setup.exe", "setup\n"), ("Read Me.txt", "readme\n"), ("autorun.inf", "[autorun]\n")):
        with open(os.path.join(src, path), "w") as f:
            f.write(text)
    iso = os.path.join(work, name + ".iso")
    sh(["genisoimage", "-quiet", "-J", "-R", "-udf", "-V", "WINSW", "-o", iso, src])
    shutil.rmtree(src)
    return iso


def initramfs(cache, kernel, moddir, out):
    k = vm.KERNELS[kernel]
    fs = vm.Initramfs()
    for top in ("bin", "sbin", "lib"):
        fs.symlink("/" + top, "usr/" + top)
    for d in ("/usr/bin", "/usr/sbin", "/proc", "/sys", "/dev", "/newroot", "/etc"):
        fs.dir(d)
    fs.chardev("/dev/console", 5, 1)
    if k.own_userland:
        busybox = os.path.join(cache, "root", "usr", "bin", "busybox")
        if not os.path.isfile(busybox):
            busybox = os.path.join(cache, "root", "bin", "busybox")
    else:
        busybox = shutil.which("busybox")
    if not busybox or not os.path.isfile(busybox):
        raise vm.Skip("no static busybox for the %s kernel" % kernel)
    fs.host_file("/usr/bin/busybox", busybox, 0o755)
    for applet in ("sh", "mount", "umount", "insmod", "sleep", "mkdir", "switch_root", "poweroff", "cat"):
        fs.symlink("/usr/bin/" + applet, "busybox")
    names = []
    for name, path in vm.module_order(moddir, BOOT_MODULES):
        fs.file("/modules/%s.ko" % name, vm.read_module(path))
        names.append(name)
    fs.file("/etc/vm-modules", "".join(n + "\n" for n in names))
    with open(os.path.join(HERE, "guest", "init.sh")) as f:
        fs.file("/init", f.read(), 0o755)
    fs.write(out)


def boot(kernel, vmlinuz, initrd, image, results, disc, console, timeout):
    k = vm.KERNELS[kernel]
    cmd = [k.qemu, "-machine", "pc,accel=tcg", "-m", "1024", "-smp", "1", "-nodefaults", "-display", "none",
           "-no-reboot", "-kernel", vmlinuz, "-initrd", initrd,
           "-append", "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=4 systemd.show_status=0",
           "-serial", "file:" + console,
           "-drive", "file=%s,if=virtio,format=raw,cache=unsafe" % image,
           "-drive", "file=%s,if=virtio,format=raw" % results,
           "-drive", "file=%s,media=cdrom,if=ide,index=0,readonly=on,format=raw" % disc]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=vm._die_with_parent)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        raise vm.VMError("the VM did not power off within %d s\nconsole tail:\n%s" % (timeout, tail(console)))
    print("booted, checked and powered off in %.0f s (qemu status %d)" % (time.monotonic() - t0, proc.returncode))
    if proc.returncode != 0:
        print(out.decode("utf-8", "replace")[-2000:])


def tail(path, n=4000):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-n:]
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--arch", choices=sorted(KERNELS), required=True)
    ap.add_argument("--kernel-cache", required=True, help="the kernel's cache folder (tests/kernel/fetch-kernel.sh)")
    ap.add_argument("--debs", required=True, help="the folder of the built packages")
    ap.add_argument("--work", required=True, help="cache and scratch folder")
    ap.add_argument("--timeout", type=int, default=1500)
    a = ap.parse_args()
    if os.getuid() != 0:
        raise vm.Skip("needs root (user namespaces with the machine's own ids, chroot)")
    kernel = KERNELS[a.arch]
    vmlinuz, moddir = vm.find_kernel(a.kernel_cache, kernel)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    start = time.monotonic()
    qemu = qemu_static(work) if a.arch == "i386" else None

    step("the base root (%s, minbase with %s)" % (a.arch, ", ".join(INCLUDES)))
    tar = base_root(work, a.arch, qemu)
    run_dir = os.path.join(work, a.arch)
    tree = os.path.join(run_dir, "tree")
    step("installing %s with apt" % ", ".join(PACKAGES))
    prepare_tree(tree, tar, a.arch, qemu, os.path.abspath(a.debs), moddir)
    image = os.path.join(run_dir, "root.img")
    make_image(tree, image)
    shutil.rmtree(tree)
    results = os.path.join(run_dir, "results.img")
    with open(results, "wb") as f:
        f.truncate(64 << 20)
    disc = make_disc(run_dir, "bridge")
    initrd = os.path.join(run_dir, "initrd.cpio")
    initramfs(a.kernel_cache, kernel, moddir, initrd)
    prepared = time.monotonic() - start

    step("booting Debian's %s kernel with systemd as PID 1" % kernel)
    console = os.path.join(run_dir, "console.log")
    boot(kernel, vmlinuz, initrd, image, results, disc, console, a.timeout)
    os.remove(image)

    out_dir = os.path.join(run_dir, "results")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    try:
        with tarfile.open(results) as t:
            t.extractall(out_dir)
    except tarfile.TarError:
        raise vm.VMError("no results on the results disk\nconsole tail:\n%s" % tail(console))
    report = tail(os.path.join(out_dir, "report.txt"), 1 << 20)
    print(report, end="")
    print("results in %s; %.0f s in all, %.0f s of it to prepare" % (out_dir, time.monotonic() - start, prepared))
    if "DONE 0 failed" not in report:
        return 1
    return 0


if __name__ == "__main__":
    vm.main_wrapper(main)
