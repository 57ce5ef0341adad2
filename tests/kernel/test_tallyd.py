#!/usr/bin/env python3
"""A short tallyd session on a real kernel in the test VM: the daemon started
as an administrator would, with its fixed paths in the guest's own /var/run
and /var/log and busybox's syslogd behind /dev/log; one session that says
goodbye, one that crashes, one still open when SIGTERM ends the daemon. The
log lines, the syslog lines and the daemon's exit status are checked."""

import argparse
import datetime
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm  # noqa: E402

SOCKET = "/var/run/brisande.tallyd.socket"
LOG = "/var/log/brisande.log"

# Run under the subreaper, so that the daemon, once in the background, is
# still a descendant whose exit status can be read.
SESSION = r"""
tallyd=$1 tool=$2
waitfor() { # bounded: a text in a file, or a socket
    _i=0
    while :; do
        if [ "$1" = -S ]; then [ -S "$2" ] && return 0
        else grep -qF -- "$1" "$2" 2>/dev/null && return 0; fi
        _i=$((_i + 1))
        [ "$_i" -le 300 ] || { echo "timed out waiting for $1 $2"; return 1; }
        sleep 0.1
    done
}
"$tallyd"
echo "start $?"
waitfor -S %(socket)s || exit 1
printf 'startserver 4711 alice\nstartapp notepad\nstartapp winword\nstopapp winword\nstopserver\n' |
    "$tool" send %(socket)s hold
echo "goodbye client $?"
printf 'startserver 4712 bob\nstartapp solitaire\n' | "$tool" send %(socket)s
echo "crash client $?"
waitfor 'stopserver (crash)' %(log)s || exit 1
printf 'startserver 4713 carol\nstartapp excel\n' | "$tool" send %(socket)s hold &
held=$!
waitfor 'startapp excel' %(log)s || exit 1
echo "daemon $(pidof tallyd)"
kill -TERM $(pidof tallyd)
wait $held
echo "held client $?"
""" % {"socket": SOCKET, "log": LOG}

GUEST = r"""
. /harness.sh
mkdir -p /var/run /var/log
syslogd -n -O /tmp/syslog &
syslogd=$!
i=0
while [ ! -S /dev/log ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
run_case arch uname -m
run_case session %(tool)s reap 120 sh /session.sh %(tallyd)s %(tool)s
run_case log cat %(log)s
kill $syslogd
wait $syslogd
run_case syslog cat /tmp/syslog
"""

# The log without its time stamps: "[pid] message".
WANT_LOG = [
    "[4711] startserver pid=4711 user=alice",
    "[4711] startapp notepad",
    "[4711] startapp winword",
    "[4711] stopapp winword",
    "[4711] stopapp notepad",
    "[4711] stopserver",
    "[4712] startserver pid=4712 user=bob",
    "[4712] startapp solitaire",
    "[4712] stopapp solitaire (crash)",
    "[4712] stopserver (crash)",
    "[4713] startserver pid=4713 user=carol",
    "[4713] startapp excel",
    "[4713] stopapp excel (killed)",
    "[4713] stopserver (killed)",
]

STAMP = re.compile(r"^(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d) (\[-?\d+\] .*)$")


def run(cache, build, kernel):
    progs = {p: vm.find_in_build(build, p) for p in ("tallyd", "vm_guest_tool")}
    missing = [p for p, path in progs.items() if not path]
    if missing:
        raise vm.Skip("no %s in %s: build the i386 tree first" % (", ".join(missing), build))
    c = vm.Checker()
    with tempfile.TemporaryDirectory(prefix="kernel-tallyd.") as tmp:
        machine = vm.VM(cache, workdir=os.path.join(tmp, "vm"), kernel=kernel)
        guest = {"tallyd": "/opt/test/sbin/tallyd", "vm_guest_tool": "/opt/test/bin/vm_guest_tool"}
        for p, path in progs.items():
            machine.add_program(path, guest[p])
        machine.add_file("/session.sh", SESSION, 0o755)
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        res = machine.run(GUEST % {"tallyd": guest["tallyd"], "tool": guest["vm_guest_tool"],
                                   "log": LOG})
        after = datetime.datetime.now(datetime.timezone.utc)
        print("%s tallyd: boot and session took %.1f s" % (kernel, res.elapsed))
        cases = res.cases()
        c.equal(res.status, 0, "guest script", res.stderr.decode("utf-8", "replace"))
        bits = vm.elf_info(progs["tallyd"])[0]
        print("     %d-bit tallyd on a kernel that reports %r" % (bits, cases["arch"].stdout))

        session = cases["session"]
        c.equal(session.rc, 0, "the session script ran to its end", repr(session))
        out = session.stdout.splitlines()
        for line in ("start 0", "goodbye client 0", "crash client 0", "held client 0"):
            c.check(line in out, "session: %s" % line, repr(session))
        m = re.search(r"^daemon (\d+)$", session.stdout, re.M)
        daemon = m.group(1) if m else "?"
        # The starting process has left at once; only the daemon is an orphan.
        c.equal([l for l in out if l.startswith("reaped ")], ["reaped %s exit 1" % daemon],
                "the daemon ends with status 1 after SIGTERM", repr(session))

        matches = [STAMP.match(l) for l in cases["log"].stdout.splitlines()]
        c.check(all(matches), "every log line has its time stamp", cases["log"].stdout)
        stamps = [m.group(1) for m in matches if m]
        lines = [m.group(2) for m in matches if m]
        c.equal(lines, WANT_LOG, "the log, time stamps aside", cases["log"].stdout)
        # The guest runs in UTC on the machine's clock: a stamp in the session's
        # minutes proves the 64-bit time calls of the 32-bit build on this kernel.
        for s in stamps[:1] + stamps[-1:]:
            t = datetime.datetime.strptime(s, "%Y.%m.%d %H:%M:%S").replace(tzinfo=datetime.timezone.utc)
            c.check(before - datetime.timedelta(seconds=5) <= t <= after + datetime.timedelta(seconds=5),
                    "log stamp %s lies within the run (%s to %s)" % (s, before, after))

        syslog = [l for l in cases["syslog"].stdout.splitlines() if " tallyd[" in l]
        said = []
        for l in syslog:
            m = re.search(r" daemon\.(\w+) tallyd\[(\d+)\]: (.*)$", l)
            if c.check(m is not None, "syslog line from facility daemon: %r" % l):
                said.append((m.group(1), m.group(2), m.group(3).rstrip()))
        c.equal(said, [("info", daemon, "started"), ("info", daemon, "received signal 15"),
                       ("info", daemon, "exiting")],
                "syslog: the daemon's life, at LOG_INFO under its pid", cases["syslog"].stdout)
    return c.finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--build", required=True, help="the build tree with tallyd and vm_guest_tool")
    vm.add_kernel_option(ap)
    args = ap.parse_args()
    return run(args.cache, args.build, args.kernel)


if __name__ == "__main__":
    vm.main_wrapper(main)
