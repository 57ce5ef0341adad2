#!/usr/bin/env python3
"""Times whole VM runs (initramfs build, boot, drivers, a CD drive, one
command, power-off): N one after the other, then N on two workers at once.
Prints the median, minimum and maximum of each series and their ratio."""

import argparse
import concurrent.futures
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isotools  # noqa: E402
import vm  # noqa: E402


def one_boot(cache, img, tmp, i, kernel):
    machine = vm.VM(cache, workdir=os.path.join(tmp, "vm%d" % i), kernel=kernel)
    machine.add_cdrom(img)
    start = time.monotonic()
    res = machine.run("mount -t iso9660 -r /dev/sr0 /mnt && cat /mnt/a.txt\n")
    took = time.monotonic() - start
    if res.status != 0 or res.stdout != b"a\n":
        raise vm.VMError("boot %d: status %s, stdout %r" % (i, res.status, res.stdout))
    return took


def series(label, times):
    print("%-22s n=%d median %.2f s  min %.2f s  max %.2f s" % (
        label, len(times), statistics.median(times), min(times), max(times)))
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("-n", type=int, default=5)
    vm.add_kernel_option(ap)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="kernel-bench.") as tmp:
        isotools.make_tree(os.path.join(tmp, "t"), {"a.txt": "a\n"})
        img = isotools.genisoimage(os.path.join(tmp, "a.iso"), os.path.join(tmp, "t"), "-R")
        seq = [one_boot(args.cache, img, tmp, i, args.kernel) for i in range(args.n)]
        wall = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            par = list(pool.map(lambda i: one_boot(args.cache, img, tmp, 100 + i, args.kernel),
                                range(args.n)))
        wall = time.monotonic() - wall
        m1 = series("sequential, per run", seq)
        m2 = series("2 workers, per run", par)
        print("2 workers: %d runs in %.1f s wall; per-run median ratio %.2f" % (args.n, wall, m2 / m1))
    return 0


if __name__ == "__main__":
    vm.main_wrapper(main)
