"""Runs a command as root of a user namespace of its own, whose ids 0 to
65535 are the machine's own (files keep their real owners), in a mount
namespace of its own. Given a static qemu-i386, a private binfmt_misc
instance of that namespace runs i386 programs through it, so that an i386
root's maintainer scripts run as i386 on a kernel that runs no 32-bit code.
The machine's own binfmt_misc is never touched (private instances need
Linux 6.7 or later).

    python3 userns.py [--qemu-i386 PATH] -- COMMAND [ARGS...]"""

import argparse
import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
IDS = 65536

# The ELF header of an i386 executable or shared object, as Debian's
# qemu-user-static registers it.
I386_MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
I386_MASK = r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"


def _fail(what):
    err = ctypes.get_errno()
    sys.stderr.write("userns: %s: %s\n" % (what, os.strerror(err)))
    os._exit(90)


def run(cmd, qemu_i386=None):
    """Runs cmd (a list) in the namespaces; returns its exit status."""
    libc = ctypes.CDLL(None, use_errno=True)
    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(to_child_w)
        os.close(to_parent_r)
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
            _fail("unshare")
        os.write(to_parent_w, b"u")
        os.close(to_parent_w)
        if os.read(to_child_r, 1) != b"m":
            os._exit(91)
        os.setresgid(0, 0, 0)
        os.setresuid(0, 0, 0)
        os.setgroups([0])
        if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            _fail("making the mounts private")
        if qemu_i386:
            if libc.mount(b"binfmt_misc", b"/proc/sys/fs/binfmt_misc", b"binfmt_misc", 0, None) != 0:
                _fail("mounting a binfmt_misc instance")
            # F: the interpreter is opened now, so it runs inside any chroot.
            with open("/proc/sys/fs/binfmt_misc/register", "w") as f:
                f.write(":qemu-i386:M::%s:%s:%s:F" % (I386_MAGIC, I386_MASK, os.path.abspath(qemu_i386)))
        try:
            os.execvp(cmd[0], cmd)
        except OSError as e:
            sys.stderr.write("userns: %s: %s\n" % (cmd[0], e))
        os._exit(127)
    os.close(to_child_r)
    os.close(to_parent_w)
    try:
        if os.read(to_parent_r, 1) == b"u":
            # Written by the parent, which holds CAP_SETUID where it matters.
            for name, text in (("setgroups", "allow"), ("uid_map", "0 0 %d\n" % IDS),
                               ("gid_map", "0 0 %d\n" % IDS)):
                with open("/proc/%d/%s" % (pid, name), "w") as f:
                    f.write(text)
            os.write(to_child_w, b"m")
    finally:
        os.close(to_child_w)
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--qemu-i386", help="a static qemu-i386 to run i386 programs with")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    if not cmd:
        ap.error("no command")
    sys.exit(run(cmd, a.qemu_i386))


if __name__ == "__main__":
    main()
