#!/usr/bin/env python3
"""pmkeep in 32-bit Wine, as the i386 install lays it out, in one boot: the
installed bin/pmkeep picks the i386 module in the win32 prefix, the
launcher returns 0 and starts exactly one keeper, whose window is found by
class and title and is not visible, answers a right-button press with 0,
and a second launcher starts none. Then the idle exit: a keeper left alone
with the session ends by itself, and wineserver -w returns after it. Then
the rest of the 64-bit suite's table (pmkeep/wine_test.sh): another
program holding the event's or the marker's name, a close request, keepers
started by hand with crafted --event= lines (the handle on the command line
is a global one, which matters in 32-bit Wine), the installation copied to
a folder whose name code page 1252 cannot hold, and a keeper stopped before
it shows its window, for 10 s and for over a minute."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winevm  # noqa: E402
from winevm import vm  # noqa: E402

MODULE = winevm.INSTALL + "/lib/brisande/i386-windows/pmkeep.exe"
MODULE_WINDOWS = "Z:" + MODULE.replace("/", "\\")
UNIX_MODULE = winevm.INSTALL + "/lib/brisande/i386-unix/pmkeep.exe.so"

# Times are printed, not held to: the emulated machine is slow, and slower
# when its host is busy (a warm Winelib program starts in 1 to 2.5 s here).
# What a case checks is what happened and in which order; time-outs only
# guard against hangs. One bound tells apart a launcher that found what it
# looked for from one that waited out its minute for another keeper's window.
GAVE_UP_AFTER = 60.0
# The session's end after a close request: 10 s on the host.
CLOSED_SESSION_END = 30
# The waits of the client's keeper command (window, launcher, close): 5 s
# on the host. A launcher shows no window, so its case waits the whole
# first bound: a shorter one.
KEEPER_WAIT, LAUNCHER_WAIT = 20, 10
# A later launcher gives up on a keeper that shows no window after 60 s of
# its own waits, so never sooner on any machine.
HIDDEN_MIN = GAVE_UP_AFTER - 2

# Keepers started by hand, each with its own command line; %V and %W are two
# global event handles of the client (as in pmkeep/wine_test.sh). Wine's
# global handles are below 2^31, so the sign is shown by the negative that
# names no event.
EVENT_ARGS = [
    ("--event=%V", "V=1 W=0 window=1 named=0 exit=0"),
    ("x--event=%V", "V=1 W=0 window=1 named=0 exit=0"),
    ("--event=%V --event=%W", "V=1 W=0 window=1 named=0 exit=0"),
    ("--event=%Vabc", "V=1 W=0 window=1 named=0 exit=0"),
    ("--event=-%V", "V=0 W=0 window=1 named=0 exit=0"),
    ("--event= +%V", "V=1 W=0 window=1 named=0 exit=0"),
    ("launcher --event=%V", "V=1 W=0 window=1 named=0 exit=0"),
    ("--event=", "V=0 W=0 window=1 named=0 exit=0"),
    ("--event=abc %V", "V=0 W=0 window=1 named=0 exit=0"),
    ("--EVENT=%V", "V=0 W=0 window=0 named=1 launcher-exit=0"),
]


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
        c.check(r.seconds < GAVE_UP_AFTER,
                "second launcher returns on the window, not after its minute (took %.2f s)" % r.seconds, r)
        one_keeper("after the second launch")

        # Idle exit of the launcher's keeper: the last ordinary program ends,
        # the keeper follows, then the session.
        r = run("release_session; wclient sleep 3; "
                "echo gone=$(wait_keepers_gone 60); "
                "start=$(now); timeout 30 wineserver -w; echo ws=$?; echo ws_time=$(since $start)",
                timeout=150)
        v = values(r)
        print("launcher's keeper ended %s s after the last ordinary process; "
              "the session %s s later" % (v.get("gone"), v.get("ws_time")))
        c.check(v.get("gone", "never") != "never", "the keeper ends after the last ordinary process", r)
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
        c.equal(v.get("ws"), "0", "wineserver -w returns after the keeper by hand", r)

        # Alone from the start: a launch into an empty session.
        r = run("$install/bin/pmkeep; echo rc=$?; echo gone=$(wait_keepers_gone 60); "
                "start=$(now); timeout 30 wineserver -w; echo ws=$?; echo ws_time=$(since $start)",
                timeout=180)
        v = values(r)
        print("keeper alone from the start ended %s s after its launcher returned; the session %s s later"
              % (v.get("gone"), v.get("ws_time")))
        c.equal(v.get("rc"), "0", "launch into an empty session: exit", r)
        c.check(v.get("gone", "never") != "never", "the keeper alone from the start ends", r)
        c.equal(v.get("ws"), "0", "wineserver -w returns after the keeper alone from the start", r)

        names_taken(run, values, c)
        unicode_folder(run, values, c, one_keeper)
        close(run, values, c, one_keeper)
        event_args(run, c)
        slow_keeper(run, values, c, one_keeper)
        hidden_keeper(run, values, c, one_keeper)
    print("boot: %.1f s" % g.elapsed)
    return c.finish()


def names_taken(run, values, c):
    """Another program holds the name of the launcher's event, or of the
    keepers' marker, as an object of another kind: the launcher can tell
    nothing, returns 1 at once and starts no keeper."""
    r = run("hold_session", timeout=240)
    c.equal(r.rc, 0, "names taken: the session holder starts", r)
    for name in ("PMKEEP_IsRunning", "PMKEEP_Keeper"):
        r = run("timeout 90 wine $client squat %s 60 >/tmp/squat.out 2>/dev/null & echo $! >/tmp/squat.pid; "
                "i=0; while [ \"$(cat /tmp/squat.out)\" != holding ] && [ $i -lt 300 ]; do "
                "sleep 0.1; i=$((i + 1)); done; echo said=$(cat /tmp/squat.out)" % name)
        c.equal(values(r).get("said"), "holding", "%s: the name is taken" % name, r)
        r = run("timeout 60 $install/bin/pmkeep; echo rc=$?; echo unix=$(unix_keepers)", timeout=90)
        v = values(r)
        c.equal(v.get("rc"), "1", "%s taken: launcher exit" % name, r)
        c.check(r.seconds < GAVE_UP_AFTER,
                "%s taken: the launcher returns without waiting for a window (took %.2f s)" % (name, r.seconds), r)
        c.equal(v.get("unix"), "0", "%s taken: no keeper starts" % name, r)
        run("kill $(cat /tmp/squat.pid); sleep 1")


def close(run, values, c, one_keeper):
    """A close request ends the keeper with 0, and lets the session end."""
    r = run("$install/bin/pmkeep", timeout=60)
    c.equal(r.rc, 0, "close: launcher exit", r)
    one_keeper("close: before the request")
    r = run("wclient close")
    c.check(r.rc == 0 and r.text == "exit=0", "close: the keeper ends with 0", r)
    r = run("keepers")
    v = values(r)
    c.check(v.get("windows") == "0" and v.get("unix") == "0", "close: no keeper is left", r)
    r = run("release_session; start=$(now); timeout %d wineserver -w; echo ws=$?; echo ws_time=$(since $start)"
            % CLOSED_SESSION_END, timeout=CLOSED_SESSION_END + 30)
    v = values(r)
    print("the session ended %s s after the keeper closed" % v.get("ws_time"))
    c.equal(v.get("ws"), "0", "close: the session ends within %d s" % CLOSED_SESSION_END, r)


def unicode_folder(run, values, c, one_keeper):
    """The installation copied to a folder whose name the prefix's code page
    (1252) cannot hold: the launcher still finds its own module, and the one
    keeper it starts runs from that folder. In the session that names_taken
    holds, with no keeper left in it."""
    folder = "/tmp/\u30d7\u30ed"
    r = run("cp -a $install %s && %s/bin/pmkeep; echo rc=$?" % (folder, folder), timeout=120)
    c.equal(values(r).get("rc"), "0", "launcher in %s: exit" % folder, r)
    one_keeper("launcher in %s" % folder)
    r = run('for p in /proc/[0-9]*; do '
            'case $(tr "\\0" "\\n" <$p/cmdline 2>/dev/null | head -n 1) in --event=*) '
            'grep -F pmkeep.exe.so $p/maps | sed "s/.* //" | sort -u;; esac; done')
    c.equal(r.text, folder + "/lib/brisande/i386-unix/pmkeep.exe.so", "the keeper runs the copy's module", r)
    r = run("wclient close; rm -rf %s; keepers" % folder, timeout=90)
    v = values(r)
    c.check(r.text.startswith("exit=0") and v.get("windows") == "0" and v.get("unix") == "0",
            "launcher in %s: the keeper closes" % folder, r)


def event_args(run, c):
    """Keepers started by hand with crafted --event= lines: the number after
    the first "--event=" is the handle that the keeper signals."""
    r = run("hold_session", timeout=240)
    c.equal(r.rc, 0, "event args: the session holder starts", r)
    for pattern, want in EVENT_ARGS:
        wait = LAUNCHER_WAIT if "launcher-exit" in want else KEEPER_WAIT
        r = run("WINEDLLPATH=$install/lib/brisande timeout %d wine $client keeper %s %s %d"
                % (wait * 3 + 30, winevm.quote(MODULE_WINDOWS), winevm.quote(pattern), wait),
                timeout=wait * 3 + 60)
        c.equal(r.text, want, "[%s]" % pattern, r)
        if pattern == "--EVENT=%V":
            # Launcher mode started a keeper through the event; close it.
            run("wclient close")
    r = run("release_session; timeout 30 wineserver -w; echo ws=$?", timeout=60)
    c.check(r.text.endswith("ws=0"), "event args: the session ends", r)


def slow_keeper(run, values, c, one_keeper):
    """The first keeper's host process is stopped as soon as it appears and
    resumed 10 s later: a second launcher started meanwhile is still waiting
    after those 10 s, both launchers return 0, and exactly one keeper runs."""
    r = run("hold_session", timeout=240)
    c.equal(r.rc, 0, "slow keeper: the session holder starts", r)
    r = run("launch_with_stopped_keeper", timeout=600)
    print(r.text)
    v = values(r)
    if not c.check("stopped" in v, "slow keeper: a keeper is stopped before it shows its window", r):
        run("resume_keeper")
        return
    r = run("launch_bg second; "
            "sleep $(awk -v a=%s -v b=$(now) 'BEGIN { d = 10 - (b - a); print (d > 0 ? d : 0) }'); "
            "[ -f /tmp/second.rc ] && echo waiting=no || echo waiting=yes; echo unix=$(unix_keepers); "
            "echo stopped_for=$(since %s)" % (v["stop_time"], v["stop_time"]), timeout=60)
    w = values(r)
    print("keeper stopped for %s s" % w.get("stopped_for"))
    c.equal(w.get("waiting"), "yes", "slow keeper: the second launcher waits while the keeper is stopped", r)
    c.equal(w.get("unix"), "1", "slow keeper: one keeper process while the first is stopped", r)
    r = run("resume_keeper; wait_bg first 150; wait_bg second 150", timeout=330)
    w = values(r)
    print("second launcher returned after %s s" % w.get("second_time"))
    c.equal(w.get("first"), "0", "slow keeper: first launcher exit", r)
    c.equal(w.get("second"), "0", "slow keeper: second launcher exit", r)
    one_keeper("slow keeper: after the stopped keeper went on")
    run("sleep 2")
    one_keeper("slow keeper: 2 s later")
    r = run("wclient find")
    c.check(r.rc == 0 and r.text == "found visible=0", "slow keeper: the window is there and hidden", r)
    r = run("wclient close; release_session; timeout 30 wineserver -w; echo ws=$?", timeout=90)
    c.check(r.text.endswith("ws=0"), "slow keeper: the session ends", r)


def hidden_keeper(run, values, c, one_keeper):
    """The same with the keeper stopped for over a minute: a later launcher
    gives up with 1 after about 60 s and starts nothing."""
    r = run("hold_session", timeout=240)
    c.equal(r.rc, 0, "hidden keeper: the session holder starts", r)
    r = run("launch_with_stopped_keeper", timeout=600)
    print(r.text)
    if not c.check("stopped" in values(r), "hidden keeper: a keeper is stopped before it shows its window", r):
        run("resume_keeper")
        return
    r = run("timeout 150 $install/bin/pmkeep; echo rc=$?; echo unix=$(unix_keepers)", timeout=200)
    v = values(r)
    print("second launcher returned %s after %.2f s" % (v.get("rc"), r.seconds))
    c.equal(v.get("rc"), "1", "hidden keeper: the second launcher gives up", r)
    c.check(HIDDEN_MIN <= r.seconds,
            "hidden keeper: it gives up after its minute, not sooner (%.2f s)" % r.seconds, r)
    c.equal(v.get("unix"), "1", "hidden keeper: it started no keeper", r)
    r = run("resume_keeper; wait_bg first 150", timeout=200)
    c.equal(values(r).get("first"), "0", "hidden keeper: first launcher exit", r)
    one_keeper("hidden keeper: after the stopped keeper went on")
    r = run("wclient close; release_session; timeout 30 wineserver -w; echo ws=$?", timeout=90)
    c.check(r.text.endswith("ws=0"), "hidden keeper: the session ends", r)


if __name__ == "__main__":
    vm.main_wrapper(main)
