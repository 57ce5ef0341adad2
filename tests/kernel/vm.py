"""Boots one of Debian's own kernels under qemu-system (TCG) with a small
busybox initramfs, runs a shell script inside and hands back its stdout,
stderr and exit status. The isofs driver, /dev/srN and native 32-bit
execution are only real inside such a VM; the host kernel has none of them.

Two kernels (fetch-kernel.sh fetches either): "cloud-amd64", a 64-bit kernel
that also runs i386 programs, and "686", the 32-bit kernel of the product's
own platform, whose guest gets an i386 busybox and mount from its cache."""

import glob
import lzma
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Dependency order; the package ships no modules.dep until depmod runs.
MODULES = ["scsi_common", "scsi_mod", "libata", "ata_piix", "cdrom", "sr_mod",
           "isofs", "loop"]

EXIT_MARK = "@@VM-EXIT-STATUS="
CASE_MARK = b"@@CASE "

# Where the dynamic loader of each ELF class looks for libraries on Debian
# (merged /usr: /lib32 and /lib are links into /usr).
LIB_DIRS = {
    32: ["/usr/lib32", "/usr/lib/i386-linux-gnu", "/usr/lib"],
    64: ["/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"],
}

SKIP = 77


class Kernel:
    """What one kernel of fetch-kernel.sh needs from the VM."""

    def __init__(self, name, qemu, bits, own_userland):
        self.name = name
        self.qemu = qemu
        self.bits = bits
        # True when the guest's busybox and mount come from the kernel's
        # cache folder rather than from this machine (a 32-bit kernel runs
        # none of this machine's x86_64 programs).
        self.own_userland = own_userland


KERNELS = {
    "cloud-amd64": Kernel("cloud-amd64", "qemu-system-x86_64", 64, False),
    # No PVH entry in this image: qemu boots the bzImage through the Linux
    # boot protocol, as it does the 64-bit one.
    "686": Kernel("686", "qemu-system-i386", 32, True),
}
DEFAULT_KERNEL = "cloud-amd64"

# Where the libraries of the cache's own i386 programs were unpacked, and
# where the guest gets them: a folder the i386 loader of this machine
# (libc6-i386, /lib/ld-linux.so.2) searches without any cache or setting.
CACHE_LIB_DIRS = ["lib/i386-linux-gnu", "usr/lib/i386-linux-gnu"]
GUEST_LIB32 = "/usr/lib32"


def add_kernel_option(parser):
    """The --kernel option that every test script takes."""
    parser.add_argument("--kernel", choices=sorted(KERNELS), default=DEFAULT_KERNEL,
                        help="which fetched kernel to boot (default %(default)s)")


class Skip(Exception):
    """Something the test needs is missing; ctest shows the test as skipped."""


class VMError(Exception):
    pass


def module_index(moddir):
    """Every module file of the kernel by its name (dashes as underscores),
    and the names built into the kernel."""
    files = {}
    for p in glob.glob(os.path.join(moddir, "kernel", "**", "*.ko*"), recursive=True):
        files[os.path.basename(p).split(".ko")[0].replace("-", "_")] = p
    builtin = set()
    try:
        with open(os.path.join(moddir, "modules.builtin")) as f:
            for line in f:
                builtin.add(os.path.basename(line.strip()).split(".ko")[0].replace("-", "_"))
    except OSError:
        pass
    return files, builtin


def read_module(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".ko.xz"):
        return lzma.decompress(data)
    if not path.endswith(".ko"):
        raise Skip("module %s is compressed in a way this harness does not read" % path)
    return data


def module_order(moddir, names):
    """The modules to load for `names`, each after the modules it depends on
    (the "depends=" of its .modinfo; the package ships no modules.dep).
    Built-in ones are left out. Soft dependencies name aliases, so a caller
    names the module behind one itself (crc32c_generic for ext4)."""
    files, builtin = module_index(moddir)
    order = []

    def visit(name, chain):
        name = name.replace("-", "_")
        if name in order or name in builtin:
            return
        if name in chain:
            raise VMError("module dependency loop: %s" % " -> ".join(chain + [name]))
        if name not in files:
            raise Skip("module %s missing from %s" % (name, moddir))
        m = re.search(rb"\0depends=([^\0]*)", read_module(files[name]))
        for dep in (m.group(1).decode().split(",") if m else []):
            if dep:
                visit(dep, chain + [name])
        order.append(name)

    for n in names:
        visit(n, [])
    return [(n, files[n]) for n in order]


def _die_with_parent():
    """In the child before exec: the kernel kills qemu when the test that
    started it dies, even by SIGKILL (ctest's time-out), so no VM outlives
    its test."""
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def find_kernel(cache, kernel=DEFAULT_KERNEL):
    root = os.path.join(cache, "root")
    vmlinuz = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))
    mods = sorted(glob.glob(os.path.join(root, "lib", "modules", "*"))
                  + glob.glob(os.path.join(root, "usr", "lib", "modules", "*")))
    if not vmlinuz or not mods:
        raise Skip("no kernel unpacked in %s (run tests/kernel/fetch-kernel.sh %s %s)"
                   % (cache, cache, kernel))
    return vmlinuz[-1], mods[-1]


class Initramfs:
    """An uncompressed newc cpio archive built in memory, owned by root
    whoever builds it, so that device nodes and setuid files need no
    privileges on the host."""

    def __init__(self):
        self.entries = {}  # guest path -> (mode, data bytes, rdev)

    def _parents(self, path):
        parts = path.strip("/").split("/")[:-1]
        cur = ""
        for p in parts:
            cur += "/" + p
            if cur not in self.entries:
                self.entries[cur] = (stat.S_IFDIR | 0o755, b"", (0, 0))

    def dir(self, path, mode=0o755):
        self._parents(path)
        self.entries[path] = (stat.S_IFDIR | mode, b"", (0, 0))

    def file(self, path, data, mode=0o644):
        if isinstance(data, str):
            data = data.encode()
        self._parents(path)
        self.entries[path] = (stat.S_IFREG | mode, data, (0, 0))

    def symlink(self, path, target):
        self._parents(path)
        self.entries[path] = (stat.S_IFLNK | 0o777, target.encode(), (0, 0))

    def chardev(self, path, major, minor, mode=0o600):
        self._parents(path)
        self.entries[path] = (stat.S_IFCHR | mode, b"", (major, minor))

    def host_file(self, guest_path, host_path, mode=None):
        with open(host_path, "rb") as f:
            data = f.read()
        if mode is None:
            mode = os.stat(host_path).st_mode & 0o7777
        self.file(guest_path, data, mode)

    def host_path(self, path, mode=None):
        """Copies a host file to the same place in the guest, with every
        symbolic link met on the way (the merged-/usr links are made by
        the caller), so the loaders find their libraries where they look."""
        for _ in range(40):
            parent = os.path.realpath(os.path.dirname(path))
            here = os.path.join(parent, os.path.basename(path))
            if os.path.islink(here):
                target = os.readlink(here)
                self.symlink(here, target)
                path = target if target.startswith("/") else os.path.join(parent, target)
                continue
            self.host_file(here, here, mode)
            return here
        raise VMError("symbolic link loop at " + path)

    def write(self, out):
        ino = 1
        with open(out, "wb") as f:
            def emit(name, mode, data, rdev):
                nonlocal ino
                nb = name.encode() + b"\0"
                hdr = "070701" + "".join("%08X" % v for v in (
                    ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(nb), 0))
                ino += 1
                f.write(hdr.encode() + nb)
                f.write(b"\0" * ((-(110 + len(nb))) % 4))
                f.write(data)
                f.write(b"\0" * ((-len(data)) % 4))
            # Parents before children.
            for path in sorted(self.entries, key=lambda p: (p.count("/"), p)):
                mode, data, rdev = self.entries[path]
                emit(path.lstrip("/"), mode, data, rdev)
            emit("TRAILER!!!", 0, b"", (0, 0))


def elf_info(path):
    """(ELF class, interpreter or None, [needed sonames]) read with readelf."""
    hdr = subprocess.run(["readelf", "-h", "-l", "-d", "-W", path], capture_output=True,
                         text=True, check=True).stdout
    cls = 32 if re.search(r"Class:\s+ELF32", hdr) else 64
    m = re.search(r"Requesting program interpreter: ([^\]]+)\]", hdr)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", hdr)
    return cls, (m.group(1) if m else None), needed


def find_library(name, cls):
    for d in LIB_DIRS[cls]:
        p = os.path.join(d, name)
        if os.path.exists(p):
            real = os.path.realpath(p)
            # A 64-bit library of the same name must not satisfy a 32-bit binary.
            if elf_info(real)[0] == cls:
                return p
    raise Skip("no %d-bit library %s on this machine" % (cls, name))


class VM:
    """One boot: files for the initramfs, CD images for the IDE drives, and
    a guest script run as root with / as its working directory."""

    MAX_CDROMS = 4  # two IDE buses, master and slave each

    def __init__(self, cache, workdir=None, memory="256M", timeout=300, kernel=DEFAULT_KERNEL):
        self.kernel = KERNELS[kernel]
        self.cache_root = os.path.join(cache, "root")
        self.vmlinuz, self.moddir = find_kernel(cache, kernel)
        self.timeout = timeout
        self.memory = memory
        self.cdroms = []
        self.shares = []  # (mount tag, host folder, read-only)
        self.disks = []  # (image, snapshot)
        self.extra_modules = []
        self.proc = None
        self.own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="kernelvm.")
        os.makedirs(self.workdir, exist_ok=True)
        self.fs = Initramfs()
        self._base()

    def cleanup(self):
        if self.own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def _base(self):
        fs = self.fs
        for top in ("bin", "sbin", "lib", "lib32", "lib64"):
            fs.symlink("/" + top, "usr/" + top)
        for d in ("/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib32", "/usr/lib64",
                  "/proc", "/sys", "/dev", "/tmp", "/mnt", "/etc", "/root"):
            fs.dir(d)
        fs.dir("/tmp", 0o1777)
        fs.chardev("/dev/console", 5, 1)
        if self.kernel.own_userland:
            busybox = self._cache_program("busybox")
        else:
            busybox = shutil.which("busybox")
        if not busybox:
            raise Skip("busybox (busybox-static) is not installed")
        if elf_info(busybox)[1] is not None:
            raise Skip("%s is not the static busybox" % busybox)
        fs.host_file("/usr/bin/busybox", busybox, 0o755)
        applets = self._busybox_applets(busybox)
        for a in applets:
            if a not in ("mount", "busybox"):
                fs.symlink("/usr/bin/" + a, "busybox")
        # The product's systems mount with util-linux, installed setuid root:
        # its refusal of a plain user (exit code 1) is what cdready reads.
        if self.kernel.own_userland:
            mount = self._cache_program("mount")
        else:
            mount = shutil.which("mount", path="/usr/bin:/bin")
        if mount:
            self.add_program(mount, "/usr/bin/mount", mode=0o4755)
        else:
            fs.symlink("/usr/bin/mount", "busybox")
        fs.file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                               "player:x:1000:1000:player:/tmp:/bin/sh\n")
        fs.file("/etc/group", "root:x:0:\nplayer:x:1000:\n")
        fs.file("/etc/shells", "/bin/sh\n")
        fs.file("/etc/fstab", "")
        for m in MODULES:
            ko = glob.glob(os.path.join(self.moddir, "kernel", "**", m + ".ko*"), recursive=True)
            if not ko:
                raise Skip("module %s missing from %s" % (m, self.moddir))
            fs.file("/modules/%s.ko" % m, read_module(ko[0]), 0o644)
        with open(os.path.join(HERE, "guest-init.sh")) as f:
            fs.file("/init", f.read(), 0o755)
        with open(os.path.join(HERE, "guest-lib.sh")) as f:
            fs.file("/harness.sh", f.read(), 0o644)

    @staticmethod
    def _busybox_applets(busybox):
        try:
            return subprocess.run([busybox, "--list"], capture_output=True, text=True,
                                  check=True).stdout.split()
        except OSError:
            pass
        # An i386 busybox on a machine whose kernel runs no i386 code.
        qemu = shutil.which("qemu-i386")
        if not qemu:
            raise Skip("cannot list the applets of %s: no qemu-i386 (qemu-user)" % busybox)
        return subprocess.run([qemu, busybox, "--list"], capture_output=True, text=True,
                              check=True, timeout=60).stdout.split()

    def _cache_program(self, name):
        """A program unpacked into the kernel's cache folder."""
        for d in ("usr/bin", "bin", "usr/sbin", "sbin"):
            p = os.path.join(self.cache_root, d, name)
            if os.path.isfile(p):
                return p
        raise Skip("no %s unpacked in %s (remove the folder's ready file and run "
                   "tests/kernel/fetch-kernel.sh again)" % (name, self.cache_root))

    def _library(self, name, cls):
        """Copies a library into the guest where its loader looks; returns
        the host file to read its own needs from. This machine's libraries
        keep their paths; those of the cache go to GUEST_LIB32."""
        try:
            p = find_library(name, cls)
        except Skip:
            if not self.kernel.own_userland:
                raise
            for d in CACHE_LIB_DIRS:
                p = os.path.join(self.cache_root, d, name)
                if os.path.exists(p):
                    self.fs.host_file(os.path.join(GUEST_LIB32, name), os.path.realpath(p), 0o644)
                    return os.path.realpath(p)
            raise
        self.fs.host_path(p)
        return os.path.realpath(p)

    def add_program(self, host_path, guest_path, mode=0o755, extra_libs=()):
        """Copies an ELF program and everything its loader will ask for."""
        cls, interp, _ = elf_info(host_path)
        if cls > self.kernel.bits:
            raise Skip("the %s kernel runs no %d-bit program such as %s"
                       % (self.kernel.name, cls, host_path))
        self.fs.host_file(guest_path, host_path, mode)
        todo = [host_path]
        seen = set()
        if interp:
            self.fs.host_path(interp, 0o755)
        for lib in extra_libs:
            seen.add(lib)
            todo.append(self._library(lib, cls))
        while todo:
            _, _, needed = elf_info(os.path.realpath(todo.pop()))
            for n in needed:
                if n in seen:
                    continue
                seen.add(n)
                todo.append(self._library(n, cls))

    def add_file(self, guest_path, data, mode=0o644):
        self.fs.file(guest_path, data, mode)

    def add_modules(self, names):
        """Drivers loaded after the CD drivers, with what they depend on."""
        for name, path in module_order(self.moddir, names):
            if name in MODULES or name in self.extra_modules:
                continue
            self.fs.file("/modules/%s.ko" % name, read_module(path), 0o644)
            self.extra_modules.append(name)

    def add_share(self, tag, folder, readonly=True):
        """Shares a host folder through virtio-9p under a mount tag; the
        guest mounts it with mount -t 9p -o trans=virtio,version=9p2000.L
        TAG DIR (modules 9pnet_virtio and 9p, virtio_pci). Files the guest
        makes in a writable share belong to whoever runs qemu."""
        self.shares.append((tag, os.path.abspath(folder), readonly))

    def add_disk(self, image, snapshot=False):
        """Attaches a raw image as the next virtio disk: /dev/vda, vdb, ...
        (modules virtio_pci, virtio_blk). With snapshot, the guest's writes
        go to a throwaway overlay and the image stays as it was."""
        self.disks.append((os.path.abspath(image), snapshot))
        return "/dev/vd" + "abcdefghijklmnop"[len(self.disks) - 1]

    def add_cdrom(self, image):
        """Attaches an image as the next IDE CD-ROM drive: /dev/sr0, sr1, ..."""
        if len(self.cdroms) >= self.MAX_CDROMS:
            raise VMError("only %d IDE drives" % self.MAX_CDROMS)
        self.cdroms.append(os.path.abspath(image))
        return "/dev/sr%d" % (len(self.cdroms) - 1)

    def run(self, script):
        """Runs script (sh) inside the VM; returns a Result."""
        self.start(script)
        return self.wait()

    def start(self, script):
        """Boots the VM with script as its guest script and returns at
        once; wait() or kill() must follow, whatever happens meanwhile."""
        self.fs.file("/guest.sh", script, 0o755)
        self.fs.file("/etc/vm-cdroms", "%d\n" % len(self.cdroms))
        self.fs.file("/etc/vm-modules", "".join(m + "\n" for m in self.extra_modules))
        initrd = os.path.join(self.workdir, "initrd.cpio")
        self.fs.write(initrd)
        self.paths = {k: os.path.join(self.workdir, k + ".log") for k in ("console", "stdout", "stderr")}
        for p in self.paths.values():
            open(p, "wb").close()
        if not shutil.which(self.kernel.qemu):
            raise Skip("%s (qemu-system-x86) is not installed" % self.kernel.qemu)
        cmd = [self.kernel.qemu, "-machine", "pc,accel=tcg", "-m", self.memory,
               "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot",
               "-kernel", self.vmlinuz, "-initrd", initrd,
               "-append", "console=ttyS0 panic=-1 rdinit=/init quiet loglevel=4",
               "-serial", "file:" + self.paths["console"],
               "-serial", "file:" + self.paths["stdout"],
               "-serial", "file:" + self.paths["stderr"]]
        for i, img in enumerate(self.cdroms):
            cmd += ["-drive", "file=%s,media=cdrom,if=ide,index=%d,readonly=on,format=raw" % (img, i)]
        for i, (tag, folder, readonly) in enumerate(self.shares):
            cmd += ["-fsdev", "local,id=fs%d,path=%s,security_model=none,multidevs=remap%s"
                    % (i, folder, ",readonly=on" if readonly else ""),
                    "-device", "virtio-9p-pci,fsdev=fs%d,mount_tag=%s" % (i, tag)]
        for img, snapshot in self.disks:
            cmd += ["-drive", "file=%s,if=virtio,format=raw,cache=unsafe%s"
                    % (img, ",snapshot=on" if snapshot else "")]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """Ends the VM at once, if it runs."""
        if self.alive():
            self.proc.kill()
            self.proc.communicate()

    def wait(self, timeout=None):
        """Waits for the guest to power off, up to the timeout counted from
        start() or, when given, this many seconds; returns a Result."""
        proc = self.proc
        timed_out = False
        if timeout is None:
            timeout = max(1.0, self.timeout - (time.monotonic() - self.started))
        try:
            qemu_out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            # Never leave a VM behind, whatever ended the wait.
            if proc.poll() is None:
                proc.kill()
                qemu_out, _ = proc.communicate()
        elapsed = time.monotonic() - self.started
        data = {}
        for k, p in self.paths.items():
            with open(p, "rb") as f:
                data[k] = f.read()
        console = data["console"].decode("utf-8", "replace")
        m = re.search(re.escape(EXIT_MARK) + r"(\d+)@@", console)
        status = int(m.group(1)) if m else None
        res = Result(status, data["stdout"], data["stderr"], console, elapsed)
        if status is None:
            why = "timed out after %ds" % elapsed if timed_out else \
                "qemu ended (%s) without an exit marker" % proc.returncode
            raise VMError("VM %s\nqemu: %s\nconsole tail:\n%s" % (
                why, qemu_out.decode("utf-8", "replace")[-2000:], console[-3000:]))
        return res


class Result:
    def __init__(self, status, stdout, stderr, console, elapsed):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.console = console
        self.elapsed = elapsed

    def cases(self):
        """Splits stdout into the framed records that run_case in
        guest-lib.sh writes: name -> Case."""
        out = {}
        buf = self.stdout
        pos = 0
        while True:
            i = buf.find(CASE_MARK, pos)
            if i < 0:
                break
            j = buf.index(b"\n", i)
            name, rc, nout, nerr = buf[i + len(CASE_MARK):j].decode().split()
            nout, nerr = int(nout), int(nerr)
            o = buf[j + 1:j + 1 + nout]
            e = buf[j + 1 + nout:j + 1 + nout + nerr]
            out[name] = Case(name, int(rc), o.decode("utf-8", "replace"),
                             e.decode("utf-8", "replace"))
            pos = j + 1 + nout + nerr
        return out


class Case:
    def __init__(self, name, rc, stdout, stderr):
        self.name, self.rc, self.stdout, self.stderr = name, rc, stdout, stderr

    def report(self):
        """The KEY=value lines of a cdready report."""
        vals = {}
        for line in self.stdout.splitlines():
            m = re.match(r"^(DEVICE_NAME|MOUNT_POINT|MOUNTED|RC)=(.*)$", line)
            if m:
                vals[m.group(1)] = m.group(2)
        return vals

    def __repr__(self):
        return "case %s: exit %d\n--- stdout\n%s--- stderr\n%s" % (
            self.name, self.rc, self.stdout, self.stderr)


class Checker:
    """Collects failed assertions so that one boot reports every case."""

    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, cond, what, detail=""):
        if cond:
            self.passed += 1
            print("ok   %s" % what)
        else:
            self.failures.append(what)
            print("FAIL %s" % what)
            if detail:
                print("     " + str(detail).replace("\n", "\n     "))
        return cond

    def equal(self, got, want, what, detail=""):
        return self.check(got == want, "%s: want %r" % (what, want),
                          "got %r\n%s" % (got, detail))

    def finish(self):
        print("%d passed, %d failed" % (self.passed, len(self.failures)))
        return 1 if self.failures else 0


def once_more_on_panic(body):
    """Runs body() and, when the guest kernel panicked under it, once more
    from the start, in a fresh boot. The emulated 686 kernel now and then
    meets a fault in its own slab allocator, with register contents no real
    CPU shows, whatever the guest was doing (seen during boot, before any
    test ran); a second panic in a row fails."""
    try:
        return body()
    except VMError as e:
        if "Kernel panic" not in str(e):
            raise
        print("PANIC: the guest kernel panicked; once more in a fresh boot\n%s" % e)
    return body()


def main_wrapper(fn):
    """Runs a test body; Skip becomes ctest's skip code with its reason."""
    import sys
    try:
        sys.exit(once_more_on_panic(fn))
    except Skip as e:
        print("SKIP: %s" % e)
        sys.exit(SKIP)
    except VMError as e:
        print("FAIL: %s" % e)
        sys.exit(1)


def find_in_build(build, name):
    """The program `name` in a build tree: <build>/<name>/<name> as the
    tools' own folders place it, else the first executable of that name."""
    if not build or not os.path.isdir(build):
        return None
    p = os.path.join(build, name, name)
    if os.path.isfile(p) and os.access(p, os.X_OK):
        return p
    for root, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "CMakeFiles"]
        if name in files and os.access(os.path.join(root, name), os.X_OK):
            return os.path.join(root, name)
    return None
