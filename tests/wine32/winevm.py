"""32-bit Wine in the test VM: Debian's i386 Wine, unpacked and never
installed (scripts/wine-i386-tree.sh), run on Debian's 32-bit 686 kernel,
the product's own platform, with nothing but i386 programs in the guest.

The guest's /usr is a read-only overlay of the unpacked tree and a small
layer made here: busybox, what Debian's packages and maintainer scripts
would have put there beside the i386 ones (the wine command, the
builtin-marked zlib1.dll) and libc-bin's C.UTF-8 locale. The
player's home, with the Wine prefix in ~/.wine, is an ext4 image on a
virtio disk: made writable once by the suite's setup, then attached as a
snapshot, so every boot starts from the same prefix. The project's i386
install is shared read-only at /opt/brisande, a folder of the job at /job.

A test drives the guest from here, one shell command at a time, through
files in the job folder: the guest's agent runs each command as the player
and writes its output, status and guest-clock duration back. So one boot
serves a whole table of cases, and the checks stay on the host side."""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
import vm  # noqa: E402,F401  (re-exported for the tests)

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

# virtio transport, 9p shares, the ext4 home and the /usr overlay.
MODULES = ["virtio_pci", "9pnet_virtio", "9p", "virtio_blk", "crc32c_generic", "ext4", "overlay"]

# Guest paths and the player's ids.
UID = 1000
HOME = "/home/player"
INSTALL = "/opt/brisande"
JOB = "/job"

# Wine on an emulated CPU: a prefix needs room in memory, and the first
# program of a boot takes 10 to 20 s before Wine's files are in the cache.
MEMORY = "512M"

# What the player's shell starts with. C.UTF-8 gives Wine the ANSI code
# page 1252 and UTF-8 host names and arguments, as the 64-bit suites have
# on the host.
ENV = {
    "PATH": "/usr/bin",
    "HOME": HOME,
    "USER": "player",
    "LOGNAME": "player",
    "LANG": "C.UTF-8",
    "LC_ALL": "C.UTF-8",
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
}

GUEST = r"""
set -u
R=/newroot
die() { echo "guest: $*" >&2; exit 1; }
share() { # tag dir [ro]
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288${3:+,$3} "$1" "$2" ||
        die "cannot mount the share $1"
}
mkdir -p /mnt/tree $R
share tree /mnt/tree ro,cache=loose
mount -t tmpfs -o mode=0755 root $R
mkdir -p $R/usr $R/etc $R/proc $R/sys $R/dev $R/tmp $R/run $R/job $R/opt/brisande $R/home/player
mount -t overlay -o lowerdir=/layer/usr:/mnt/tree/usr wineusr $R/usr || die "cannot overlay /usr"
ln -s usr/bin $R/bin
ln -s usr/bin $R/sbin
ln -s usr/lib $R/lib
cp -a /mnt/tree/etc/. $R/etc/
cp /etc/passwd /etc/group /etc/shells $R/etc/
mount -t proc proc $R/proc
mount -t sysfs sysfs $R/sys
mount -t devtmpfs devtmpfs $R/dev
mkdir -p $R/dev/pts $R/dev/shm
mount -t devpts devpts $R/dev/pts
mount -t tmpfs -o mode=1777 shm $R/dev/shm
mount -t tmpfs -o mode=1777 tmp $R/tmp
share job $R/job
share install $R/opt/brisande ro,cache=loose
if [ -b /dev/vda ]; then
    mount -t ext4 /dev/vda $R/home/player || die "cannot mount the player's home"
fi
chroot $R /bin/su -s /bin/sh player -c 'exec sh /job/agent.sh'
status=$?
# Whatever a command left running goes before the home is unmounted.
chroot $R /bin/su -s /bin/sh player -c 'kill -9 -1' 2>/dev/null
sleep 0.2
if [ -b /dev/vda ]; then
    sync
    umount $R/home/player || die "cannot unmount the player's home"
fi
exit $status
"""

# The agent: runs /job/cmd/N as the player, in order, until /job/cmd/stop
# appears; the times are the guest's uptime in hundredths of a second.
AGENT = r"""
cd /job || exit 1
%(env)s
n=0
while :; do
    while [ ! -e cmd/$n ]; do
        [ -e cmd/stop ] && exit 0
        sleep 0.05
    done
    read t0 _ </proc/uptime
    (cd /tmp && . /job/cmd/$n) >res/$n.out 2>res/$n.err </dev/null
    rc=$?
    read t1 _ </proc/uptime
    echo "$rc $t0 $t1" >res/$n.tmp && mv res/$n.tmp res/$n.done
    n=$((n + 1))
done
"""


class Reply:
    def __init__(self, command, rc, out, err, seconds):
        self.command, self.rc, self.out, self.err, self.seconds = command, rc, out, err, seconds

    @property
    def text(self):
        return self.out.decode("utf-8", "replace").strip()

    def __repr__(self):
        command = self.command.decode("utf-8", "replace") if isinstance(self.command, bytes) \
            else self.command
        return "$ %s\nexit %d after %.2f s\n--- stdout\n%s--- stderr\n%s" % (
            command, self.rc, self.seconds, self.out.decode("utf-8", "replace"),
            self.err.decode("utf-8", "replace"))


def quote(s):
    """s quoted for sh: str, or bytes for names that are not UTF-8."""
    if isinstance(s, bytes):
        return b"'" + s.replace(b"'", b"'\\''") + b"'"
    return "'" + s.replace("'", "'\\''") + "'"


def wine_tree():
    """The unpacked i386 Wine tree (unpacked now when missing)."""
    try:
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "wine-i386-tree.sh")],
                             capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        raise vm.VMError("wine-i386-tree.sh took more than 900 s")
    if out.returncode != 0:
        raise vm.VMError("wine-i386-tree.sh failed: %s" % out.stderr.strip())
    return out.stdout.strip()


# Raised whenever what the setup puts into the prefix changes, so that a
# home image made by an earlier recipe is made again.
PREFIX_RECIPE = 2


def wine_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "wine"], capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout:
        raise vm.VMError("the host has no wine package installed")
    return out.stdout


def home_image(images):
    """The player's home with its win32 prefix, for this Wine version and
    prefix recipe, in the folder of kept images."""
    return os.path.join(images, "home-%s-r%d.img" % (wine_version().replace("~", "_").replace(":", "_"),
                                                      PREFIX_RECIPE))


def suite_paths(state, images):
    """What the setup left for the tests: the install and the home image."""
    root = os.path.join(state, "install") + INSTALL
    image = home_image(images)
    if not os.path.isdir(root) or not os.path.isfile(image):
        raise vm.VMError("the suite's setup has not run (wine32.setup): %s, %s" % (root, image))
    return root, image


# A guest kernel panic costs one more boot, as in every VM suite.
once_more_on_panic = vm.once_more_on_panic


def builtin_dll(pe):
    """A PE file marked the way Wine marks its own builtin modules: bytes
    64 to 95 of the DOS stub hold "Wine builtin DLL" and 16 zero bytes
    (what libwine's maintainer script does to mingw's zlib1.dll)."""
    mark = b"Wine builtin DLL" + b"\0" * 16
    return pe[:64] + mark + pe[96:]


class Guest:
    """One boot of the 686 kernel with 32-bit Wine; a context manager that
    never leaves the VM running. home: the ext4 image of the player's home;
    snapshot: keep the image as it is."""

    def __init__(self, cache, state, home, install, snapshot=True, timeout=900):
        self.state = state
        self.job = os.path.join(state, "job")
        shutil.rmtree(self.job, ignore_errors=True)
        for d in ("cmd", "res"):
            os.makedirs(os.path.join(self.job, d))
        # The player writes here through a share whose files belong to root.
        for d in (self.job, os.path.join(self.job, "cmd"), os.path.join(self.job, "res")):
            os.chmod(d, 0o777)
        env = "".join("export %s=%s\n" % (k, quote(v)) for k, v in ENV.items())
        self.write("agent.sh", AGENT % {"env": env})

        self.machine = vm.VM(cache, workdir=os.path.join(state, "vm"), memory=MEMORY,
                             timeout=timeout, kernel="686")
        if self.machine.kernel.bits != 32:
            raise vm.Skip("32-bit Wine runs on the 686 kernel here")
        self.machine.add_modules(MODULES)
        self.machine.add_share("tree", wine_tree())
        self.machine.add_share("job", self.job, readonly=False)
        self.machine.add_share("install", install)
        self.machine.add_disk(home, snapshot=snapshot)
        self._layer()
        self.n = 0

    def _layer(self):
        fs = self.machine.fs
        busybox = self.machine._cache_program("busybox")
        fs.host_file("/layer/usr/bin/busybox", busybox, 0o755)
        for a in self.machine._busybox_applets(busybox):
            if a != "busybox":
                fs.symlink("/layer/usr/bin/" + a, "busybox")
        # As Debian's wine package and its alternatives lay them out.
        fs.host_file("/layer/usr/bin/wine", "/usr/bin/wine-stable", 0o755)
        fs.symlink("/layer/usr/bin/wineserver", "../lib/wine/wineserver")
        # The C.UTF-8 locale of Debian's libc-bin, whose files are the same
        # for i386 as here: without it Wine takes the Unix charset as ASCII
        # and hands host programs "a" for "ä".
        locale = "/usr/lib/locale/C.utf8"
        if not os.path.isfile(os.path.join(locale, "LC_CTYPE")):
            raise vm.Skip("%s (libc-bin) is missing" % locale)
        for folder, _, names in os.walk(locale):
            for name in names:
                path = os.path.join(folder, name)
                fs.host_file("/layer" + path, path, 0o644)
        zlib = "/usr/i686-w64-mingw32/lib/zlib1.dll"
        if not os.path.exists(zlib):
            raise vm.Skip("%s (libz-mingw-w64) is missing" % zlib)
        with open(zlib, "rb") as f:
            fs.file("/layer/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll", builtin_dll(f.read()))
        fs.file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                               "player:x:%d:%d:player:%s:/bin/sh\n" % (UID, UID, HOME))
        fs.file("/etc/group", "root:x:0:\nplayer:x:%d:\n" % UID)
        fs.file("/etc/shells", "/bin/sh\n")

    def write(self, name, data, mode=0o644):
        """Writes a file into the job folder, seen in the guest under /job."""
        path = os.path.join(self.job, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path + ".tmp", mode)
        os.rename(path + ".tmp", path)
        return JOB + "/" + name

    def __enter__(self):
        self.started = time.monotonic()
        self.machine.start(GUEST)
        return self

    def run(self, command, timeout=120):
        """Runs a shell command (sh, str or bytes) in the guest as the player
        and returns its Reply. The wait is bounded; a guest that does not answer in time
        is an error that ends the boot."""
        n = self.n
        self.n += 1
        self.write("cmd/%d" % n, (command.encode() if isinstance(command, str) else command) + b"\n")
        done = os.path.join(self.job, "res", "%d.done" % n)
        deadline = time.monotonic() + timeout
        while not os.path.exists(done):
            if not self.machine.alive():
                res = self.machine.wait()
                raise vm.VMError("the VM ended (%s) during: %s\n%s\n%s" % (
                    res.status, command, res.stderr.decode("utf-8", "replace")[-2000:],
                    res.console[-2000:]))
            if time.monotonic() > deadline:
                raise vm.VMError("no answer within %d s to: %s" % (timeout, command))
            time.sleep(0.02)
        with open(done) as f:
            rc, t0, t1 = f.read().split()
        res = os.path.join(self.job, "res", "%d" % n)
        with open(res + ".out", "rb") as f:
            out = f.read()
        with open(res + ".err", "rb") as f:
            err = f.read()
        return Reply(command, int(rc), out, err, float(t1) - float(t0))

    def __exit__(self, *exc):
        try:
            self.write("cmd/stop", "")
            if exc[0] is None:
                res = self.machine.wait(timeout=60)
                if res.status != 0:
                    raise vm.VMError("the guest ended with %s:\n%s\n%s" % (
                        res.status, res.stderr.decode("utf-8", "replace")[-2000:],
                        res.console[-2000:]))
        finally:
            self.machine.kill()
            self.elapsed = time.monotonic() - self.started
        return False
