#!/usr/bin/env python3
"""pmkeep in 32-bit Wine, as the i386 install lays it out, in one boot: the
installed bin/pmkeep picks the i386 module in the win32 prefix, the
launcher returns 0 and starts exactly one keeper, whose window is found by
class and title and is not visible, answers a right-button press with 0,
and a second launcher starts none. Then the idle exit: a keeper left alone
with the session ends by itself, and wineserver -w returns after it."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winevm  # noqa: E402
from winevm import vm  # noqa: E402

MODULE = winevm.INSTALL + "/lib/brisande/i386-windows/pmkeep.exe"
UNIX_MODULE = winevm.INSTALL + "/lib/brisande/i386-unix/pmkeep.exe.so"

# Bounds of the emulated machine, several times the 64-bit suite's on the
# host: a warm Winelib program starts in 1 to 2.5 s here.
SECOND_LAUNCH_MAX = 10.0
# The keeper looks for ordinary processes every 2 s and leaves at the second
# tick that finds none.
IDLE_MIN, IDLE_MAX = 2.0, 12.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--client", required=True, help="the i686 Win32 test client")
    args = ap.parse_args()
    return winevm.once_more_on_panic(lambda: boot(args))


def boot(args):
    install, home = winevm.suite_paths(args.state, args.images)
    c = vm.Checker()

    g = winevm.Guest(args.cache, os.path.join(args.state, "pmkeep"), home, install)
    with open(args.client, "rb") as f:
        g.write("client.exe", f.read())
    with open(os.path.join(winevm.HERE, "guest-lib.sh")) as f:
        g.write("lib.sh", f.read())

    def run(command, timeout=120):
        r = g.run(". /job/lib.sh\n" + command, timeout=timeout)
        print("  [%.2f s] %s" % (r.seconds, command.splitlines()[0]))
        return r

    def values(r):
        """key=value lines of a reply."""
        return dict(line.split("=", 1) for line in r.text.splitlines() if "=" in line)

    def one_keeper(context):
        r = run('echo "windows=$(wclient count pmkeep.exe)"; echo "unix=$(unix_keepers)"')
        v = values(r)
        c.equal(v.get("windows"), "1", "%s: keepers as Windows programs see them" % context, r)
        c.equal(v.get("unix"), "1", "%s: keeper processes on the host" % context, r)

    with g:
        # The first program of a boot waits for Wine's files to be read.
        r = run("hold_session", timeout=240)
        c.equal(r.rc, 0, "the session holder starts", r)

        # A prefix of the other architecture: the launcher names the module
        # it lacks and exits 1.
        r = run("mkdir -p /tmp/p64 && echo '#arch=win64' >/tmp/p64/system.reg && "
                "WINEPREFIX=/tmp/p64 $install/bin/pmkeep")
        c.equal(r.rc, 1, "win64 prefix: bin/pmkeep exit", r)
        c.check(b"no x86_64 module" in r.err, "win64 prefix: the missing module is named", r)

        r = run("$install/bin/pmkeep", timeout=60)
        c.equal(r.rc, 0, "launcher exit", r)
        print("launcher returned after %.2f s" % r.seconds)
        one_keeper("after the launch")
        # The module that runs is the i386 one of the install.
        r = run('for p in /proc/[0-9]*; do '
                'case $(tr "\\0" "\\n" <$p/cmdline 2>/dev/null | head -n 1) in --event=*) '
                'grep -F pmkeep.exe.so $p/maps | sed "s/.* //" | sort -u;; esac; done')
        c.equal(r.text, UNIX_MODULE, "the keeper runs the install's i386 module", r)
        r = run("processes 'pmkeep\\.exe$'; first_args | grep -v '^$' | sort | uniq -c")
        print("host processes after the launch:\n" + r.text)
        c.equal(r.text.splitlines()[0] if r.text else "", "0", "no launcher process is left", r)
        run("sleep 2")
        one_keeper("2 s after the launch")

        r = run("wclient find")
        c.check(r.rc == 0 and r.text == "found visible=0",
                "the window is found by class and title and is not visible", r)
        r = run("wclient rbutton")
        c.check(r.rc == 0 and r.text == "answer=0", "a right-button press is answered 0", r)
        r = run("wclient find")
        c.check(r.rc == 0, "the window stays after a right-button press", r)

        r = run("$install/bin/pmkeep", timeout=60)
        c.equal(r.rc, 0, "second launcher exit", r)
        c.check(r.seconds < SECOND_LAUNCH_MAX,
                "second launcher returns within %g s (took %.2f s)" % (SECOND_LAUNCH_MAX, r.seconds), r)
        one_keeper("after the second launch")

        # Idle exit of the launcher's keeper: the last ordinary program ends,
        # the keeper follows, then the session.
        r = run("release_session; wclient sleep 3; "
                "echo gone=$(wait_keepers_gone 30); "
                "start=$(now); timeout 30 wineserver -w; echo ws=$?; echo ws_time=$(since $start)",
                timeout=90)
        v = values(r)
        print("launcher's keeper ended %s s after the last ordinary process; "
              "the session %s s later" % (v.get("gone"), v.get("ws_time")))
        gone = v.get("gone", "never")
        c.check(gone != "never" and IDLE_MIN <= float(gone) <= IDLE_MAX,
                "the keeper ends %g to %g s after the last ordinary process (%s s)"
                % (IDLE_MIN, IDLE_MAX, gone), r)
        c.equal(v.get("ws"), "0", "wineserver -w returns after the keeper", r)

        # A keeper started by hand, so that its exit code can be read.
        r = run("WINEDLLPATH=$install/lib/brisande timeout 60 wine %s --event=0 & k=$!; "
                "wclient sleep 4; end=$(now); wait $k; echo rc=$?; echo gone=$(since $end); "
                "start=$(now); timeout 30 wineserver -w; echo ws=$?; echo ws_time=$(since $start)"
                % MODULE, timeout=120)
        v = values(r)
        print("keeper by hand ended %s s after the last ordinary process (exit %s); the session %s s later"
              % (v.get("gone"), v.get("rc"), v.get("ws_time")))
        c.equal(v.get("rc"), "0", "keeper by hand: exit", r)
        c.check(IDLE_MIN <= float(v.get("gone", "-1")) <= IDLE_MAX,
                "keeper by hand ends %g to %g s after the last ordinary process" % (IDLE_MIN, IDLE_MAX), r)
        c.equal(v.get("ws"), "0", "wineserver -w returns after the keeper by hand", r)

        # Alone from the start: a launch into an empty session.
        r = run("$install/bin/pmkeep; echo rc=$?; echo gone=$(wait_keepers_gone 30); "
                "start=$(now); timeout 30 wineserver -w; echo ws=$?; echo ws_time=$(since $start)",
                timeout=120)
        v = values(r)
        print("keeper alone from the start ended %s s after its launcher returned; the session %s s later"
              % (v.get("gone"), v.get("ws_time")))
        c.equal(v.get("rc"), "0", "launch into an empty session: exit", r)
        c.check(v.get("gone", "never") != "never", "the keeper alone from the start ends", r)
        c.equal(v.get("ws"), "0", "wineserver -w returns after the keeper alone from the start", r)
    print("boot: %.1f s" % g.elapsed)
    return c.finish()


if __name__ == "__main__":
    vm.main_wrapper(main)
