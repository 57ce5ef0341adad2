#!/usr/bin/env python3
"""Runs a command under a seccomp filter that fails chosen system calls.

usage: seccomp_run.py RULE... -- COMMAND [ARG...]
RULE is ARCH:NR:ERRNO, ARCH one of x86_64 and i386: system call NR of that
architecture fails with ERRNO, and everything else runs as usual. Both architectures can be
named, so one filter serves a 64-bit emulator and a native 32-bit program.
"""
import ctypes
import os
import struct
import sys

ARCHES = {"x86_64": 0xC000003E, "i386": 0x40000003}

BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2


def build(rules):
    # Each rule is its own block: load arch, compare, load nr, compare, then
    # return the error. A failed comparison skips to the next block; after
    # the last one, everything is allowed.
    prog = []
    for arch, nr, err in rules:
        block = [(BPF_LD_W_ABS, 0, 0, 4), (BPF_JEQ_K, 0, None, ARCHES[arch]),
                 (BPF_LD_W_ABS, 0, 0, 0), (BPF_JEQ_K, 0, None, nr)]
        block.append((BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | (err & 0xFFFF)))
        end = len(block)
        for i, (code, jt, jf, k) in enumerate(block):
            if jf is None:
                jf = end - i - 1
            prog.append((code, jt, jf, k))
    prog.append((BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    return prog


def parse(text):
    arch, nr, err = text.split(":")
    return arch, int(nr, 0), int(err, 0)


def main():
    if "--" not in sys.argv:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    rules = [parse(r) for r in sys.argv[1:split]]
    command = sys.argv[split + 1:]
    prog = build(rules)
    raw = b"".join(struct.pack("=HBBI", *insn) for insn in prog)
    buf = ctypes.create_string_buffer(raw, len(raw))

    class Fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = Fprog(len(prog), ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or \
       libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(fprog), 0, 0) != 0:
        sys.exit("seccomp_run: prctl: " + os.strerror(ctypes.get_errno()))
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
