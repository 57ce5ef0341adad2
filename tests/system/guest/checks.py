"""The checks of the booted-system suite, run inside the booted Debian by
brisande-checks.service after multi-user.target, as root, with Debian's
python3-minimal. Every check prints "ok WHAT" or "FAIL WHAT: DETAIL"; the
report, the journal and the logs go to the results disk, and the machine
powers off. Every wait is bounded.

    python3 checks.py RESULTS_DEVICE ARCH"""

import csv
import glob
import io
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import threading
import time

SOCKET = "/var/run/brisande.tallyd.socket"
LOG = "/var/log/brisande.log"
UNIT = "tallyd.service"
REPORT = "/run/brisande-checks/report.txt"
PLAYER = "player"

failures = 0


def say(line):
    with open(REPORT, "a") as f:
        f.write(line + "\n")
    print(line, flush=True)


def check(cond, what, detail=""):
    global failures
    if cond:
        say("ok   " + what)
    else:
        failures += 1
        say("FAIL " + what + (": " + str(detail).replace("\n", "\n     ") if detail else ""))
    return cond


def run(*cmd, timeout=120, check_rc=False):
    p = subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    out = p.stdout.decode("utf-8", "replace")
    if check_rc and p.returncode != 0:
        raise RuntimeError("%s: status %d\n%s" % (" ".join(cmd), p.returncode, out))
    return p.returncode, out


def wait_for(pred, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            return v
        time.sleep(step)


def prop(name):
    return run("systemctl", "show", UNIT, "-p", name, "--value")[1].strip()


def main_pid():
    try:
        return int(prop("MainPID"))
    except ValueError:
        return 0


def serving():
    """Active, with a main process, and its socket takes a connection."""
    if prop("ActiveState") != "active" or main_pid() <= 1:
        return False
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(SOCKET)
        s.close()
        return True
    except OSError:
        return False


def journal(since_cursor=None):
    cmd = ["journalctl", "-u", UNIT, "-o", "cat", "--no-pager"]
    if since_cursor:
        cmd += ["--after-cursor", since_cursor]
    return run(*cmd)[1]


def syslog_of_tallyd():
    return run("journalctl", "-t", "tallyd", "-o", "cat", "--no-pager")[1]


def cursor():
    out = run("journalctl", "-n", "0", "--show-cursor", "--no-pager")[1]
    m = re.search(r"-- cursor: (\S+)", out)
    return m.group(1) if m else None


def log_text():
    """The live log and every rotated copy, oldest first."""
    parts = []
    for path in sorted(glob.glob(LOG + ".*"), key=lambda p: -int(re.sub(r"\D.*", "", p[len(LOG) + 1:]) or 0)):
        if path.endswith(".gz"):
            parts.append(run("gzip", "-dc", path)[1])
        elif re.fullmatch(re.escape(LOG) + r"\.\d+", path):
            with open(path, "rb") as f:
                parts.append(f.read().decode("utf-8", "replace"))
    try:
        with open(LOG, "rb") as f:
            parts.append(f.read().decode("utf-8", "replace"))
    except FileNotFoundError:
        pass
    return "".join(parts)


def messages():
    """The log's lines without their time stamps ("[pid] message")."""
    return [line[20:] for line in log_text().splitlines() if re.match(r"\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d \[", line)]


def wait_lines(wanted, seconds=20):
    """Waits until every wanted line stands in the log, in this order."""
    def found():
        got = messages()
        i = 0
        for line in got:
            if i < len(wanted) and line == wanted[i]:
                i += 1
        return i == len(wanted)
    return wait_for(found, seconds, 0.2)


class Client:
    """One session on the daemon's socket."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(SOCKET)

    def send(self, text):
        self.sock.sendall(text.encode())

    def close(self):
        self.sock.close()


def as_player(code):
    """Runs a Python snippet as the ordinary user; returns its output."""
    return run("runuser", "-u", PLAYER, "--", "python3", "-c", code)


# ---- the checks ------------------------------------------------------------------


def check_started():
    check(wait_for(serving, 60), "tallyd is active after boot and serves its socket", prop("ActiveState"))
    check(run("systemctl", "is-enabled", UNIT)[1].strip() == "enabled", "tallyd is enabled")
    check("started" in syslog_of_tallyd().splitlines(), "\"started\" in the journal", syslog_of_tallyd()[-500:])
    dropin = run("systemctl", "cat", UNIT)[1]
    check("SystemCallErrorNumber=kill" in dropin, "the unit runs with SystemCallErrorNumber=kill (drop-in)")


def check_sessions():
    c = Client()
    c.send("startserver 4711 alice\nstartapp notepad\nstopapp notepad\nstopserver\n")
    c.close()
    check(wait_lines(["[4711] startserver pid=4711 user=alice", "[4711] startapp notepad",
                      "[4711] stopapp notepad", "[4711] stopserver"]),
          "a session from root is logged as it claims", "\n".join(messages()[-8:]))
    # An ordinary user claims root's init and root's name: the daemon records
    # the connecting process and the user's own account.
    code = ("import os,socket\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM);s.connect(%r)\n"
            "s.sendall(b'startserver 1 root\\nstartapp word\\nstopapp word\\nstopserver\\n')\n"
            "s.recv(1);print(os.getpid())\n" % SOCKET)
    rc, out = as_player(code)
    pid = out.strip().splitlines()[-1] if out.strip() else "?"
    check(rc == 0 and wait_lines(["[%s] startserver pid=%s user=%s" % (pid, pid, PLAYER), "[%s] startapp word" % pid,
                                  "[%s] stopapp word" % pid, "[%s] stopserver" % pid]),
          "a session from an ordinary user carries its own process and name", out + "\n".join(messages()[-8:]))


def crash(how, signal_it):
    """An open session, a SIGSEGV sent one way: a "(killed)" line per open
    application, a crash in the journal, a restart by systemd. The unit asks
    for the restart 2 s after the crash; the wait is only a guard against a
    unit that never comes back, generous because the guest runs under
    emulation on a machine that may be busy."""
    before_restarts = int(prop("NRestarts") or 0)
    old = main_pid()
    cur = cursor()
    pid = 6000 + len(how)
    c = Client()
    c.send("startserver %d crashtest\nstartapp %s-a\nstartapp %s-b\n" % (pid, how, how))
    wait_lines(["[%d] startapp %s-b" % (pid, how)])
    t0 = time.monotonic()
    signal_it(old)
    killed = ["[%d] stopapp %s-b (killed)" % (pid, how), "[%d] stopapp %s-a (killed)" % (pid, how),
              "[%d] stopserver (killed)" % pid]
    check(wait_lines(killed), "SIGSEGV through %s: one \"(killed)\" line per open application" % how,
          "\n".join(messages()[-6:]))
    back = wait_for(lambda: main_pid() not in (0, old) and serving(), 120)
    took = time.monotonic() - t0
    check(back, "SIGSEGV through %s: restarted and serving again (%.1f s)" % (how, took), prop("ActiveState"))
    j = journal(cur)
    check(re.search(r"Main process exited, code=(dumped|killed), status=11/SEGV", j) is not None
          and re.search(r"Failed with result '(signal|core-dump)'", j) is not None,
          "SIGSEGV through %s: the journal records a crash" % how, j[-1500:])
    # The crashed daemon's own syslog lines, by its process number: a process
    # that has just died may no longer be matched to its unit.
    said = run("journalctl", "_PID=%d" % old, "-t", "tallyd", "-o", "cat", "--no-pager")[1].splitlines()
    check(said[-2:] == ["received signal 11", "exiting"], "SIGSEGV through %s: \"received signal 11\" and "
          "\"exiting\" in syslog" % how, said)
    check(int(prop("NRestarts") or 0) == before_restarts + 1, "SIGSEGV through %s: NRestarts counted" % how,
          "NRestarts %s, before %d" % (prop("NRestarts"), before_restarts))
    c.close()


def check_crashes():
    crash("systemctl-kill", lambda pid: run("systemctl", "kill", "--signal=SEGV", UNIT, check_rc=True))
    crash("kill", lambda pid: os.kill(pid, signal.SIGSEGV))


def stop_or_restart(verb):
    cur = cursor()
    pid = 7000 + len(verb)
    c = Client()
    c.send("startserver %d admin\nstartapp %s-app\n" % (pid, verb))
    wait_lines(["[%d] startapp %s-app" % (pid, verb)])
    rc, out = run("systemctl", verb, UNIT)
    check(rc == 0, "systemctl %s" % verb, out)
    check(wait_lines(["[%d] stopapp %s-app (killed)" % (pid, verb), "[%d] stopserver (killed)" % pid]),
          "systemctl %s: the open session is closed \"(killed)\"" % verb)
    j = journal(cur)
    check("Failed with result" not in j and prop("Result") == "success",
          "systemctl %s: not failed" % verb, "Result=%s\n%s" % (prop("Result"), j[-800:]))
    c.close()


def check_stop_restart():
    stop_or_restart("stop")
    check(prop("ActiveState") == "inactive" and run("systemctl", "is-failed", UNIT)[1].strip() != "failed",
          "after systemctl stop: inactive, not failed", prop("ActiveState"))
    run("systemctl", "start", UNIT)
    check(wait_for(serving, 30), "systemctl start: serving again")
    stop_or_restart("restart")
    check(wait_for(serving, 30), "after systemctl restart: serving")


def check_reconnecting_client():
    """A client that ignores SIGPIPE and, on EPIPE, connects again, sends
    startserver and a startapp for each application still running."""
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    running = ["keeper"]
    c = Client()
    c.send("startserver 8100 reconnect\nstartapp keeper\n")
    wait_lines(["[8100] startapp keeper"])
    old = main_pid()
    os.kill(old, signal.SIGSEGV)
    wait_for(lambda: main_pid() not in (0, old) and serving(), 15)

    def send(line):
        nonlocal c
        deadline = time.monotonic() + 20
        while True:
            try:
                c.send(line)
                return True
            except (BrokenPipeError, ConnectionResetError, ConnectionRefusedError, FileNotFoundError):
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.2)
                try:
                    c.close()
                    c = Client()
                    c.send("startserver 8100 reconnect\n" + "".join("startapp %s\n" % a for a in running))
                except OSError:
                    pass

    ok = True
    for line in ["startapp later\n", "stopapp later\n", "stopapp keeper\n", "stopserver\n"]:
        ok = ok and send(line)
        word, _, name = line.strip().partition(" ")
        if word == "startapp":
            running.append(name)
        elif word == "stopapp":
            running.remove(name)
        time.sleep(0.3)
    c.close()
    want = ["[8100] startapp keeper", "[8100] stopapp keeper (killed)", "[8100] stopserver (killed)",
            "[8100] startserver pid=8100 user=reconnect", "[8100] startapp keeper", "[8100] startapp later",
            "[8100] stopapp later", "[8100] stopapp keeper", "[8100] stopserver"]
    check(ok and wait_lines(want), "a client that reconnects after a crash: a \"(killed)\" run, then its later lines",
          "\n".join(m for m in messages() if m.startswith("[8100]")))
    return want


def check_rotation():
    rc, out = run("logrotate", "-d", "/etc/logrotate.conf")
    check("rotating pattern: /var/log/brisande.log" in out, "logrotate -d /etc/logrotate.conf takes the snippet",
          out[-1500:])
    total = [0]
    stop = threading.Event()

    def flood():
        c = Client()
        c.send("startserver 9000 flood\n")
        i = 0
        while not stop.is_set():
            c.send("".join("startapp n%d\n" % k for k in range(i, i + 100)))
            i += 100
            total[0] = i
            time.sleep(0.005)
        c.send("stopserver\n")
        c.close()

    t = threading.Thread(target=flood)
    t.start()
    rotations = 3
    ok = True
    for _ in range(rotations):
        time.sleep(2.5)
        rc, out = run("logrotate", "-f", "/etc/logrotate.conf", timeout=300)
        ok = ok and rc == 0
        if rc:
            say("     logrotate: " + out[-500:])
    time.sleep(2.5)
    stop.set()
    t.join(60)
    check(ok, "logrotate -f /etc/logrotate.conf, %d times under a flood" % rotations)
    check(wait_lines(["[9000] stopserver"], 60), "the flood's last line reached the log")
    seen = {}
    for m in re.finditer(r"\] startapp n(\d+)\n", log_text()):
        n = int(m.group(1))
        seen[n] = seen.get(n, 0) + 1
    lost = sum(1 for n in range(total[0]) if n not in seen)
    doubled = sum(1 for v in seen.values() if v > 1)
    check(total[0] > 1000 and lost == 0 and doubled == 0,
          "rotation under a flood: %d lines, %d lost, %d written twice" % (total[0], lost, doubled))
    st = os.stat(LOG)
    adm = int(run("getent", "group", "adm")[1].split(":")[2])
    check(st.st_mode & 0o7777 == 0o640 and st.st_uid == 0 and st.st_gid == adm,
          "the daemon's new log is 0640 root:adm", oct(st.st_mode))
    check(not glob.glob(LOG + "*backup*") and not glob.glob(LOG + "-*"),
          "no copy outside the rotated set (no .backup, no date)", glob.glob(LOG + "*"))
    check(os.path.exists(LOG + ".1") and os.path.exists(LOG + ".2.gz") and os.path.exists(LOG + ".3.gz"),
          "the rotated copies are .1, .2.gz, .3.gz", glob.glob(LOG + "*"))


def check_report():
    rc, out = run("tallyreport", "-r", "-b", "user,app", "-f", "csv")
    rows = {(r["user"], r["app"]): r for r in csv.DictReader(io.StringIO(out.replace("\r\n", "\n")))}

    def row(user, app):
        r = rows.get((user, app))
        return None if r is None else (int(r["runs"]), int(r["crashed"]), int(r["killed"]), int(r["lost"]), int(r["open"]))

    want = {
        ("alice", "notepad"): (1, 0, 0, 0, 0),
        (PLAYER, "word"): (1, 0, 0, 0, 0),
        ("crashtest", "systemctl-kill-a"): (1, 0, 1, 0, 0),
        ("crashtest", "kill-b"): (1, 0, 1, 0, 0),
        ("admin", "stop-app"): (1, 0, 1, 0, 0),
        ("admin", "restart-app"): (1, 0, 1, 0, 0),
        ("reconnect", "keeper"): (2, 0, 1, 0, 0),
        ("reconnect", "later"): (1, 0, 0, 0, 0),
        ("flood", "n0"): (1, 0, 0, 0, 0),
    }
    bad = {k: (row(*k), v) for k, v in want.items() if row(*k) != v}
    check(rc == 0 and not bad, "tallyreport -r over the rotated set gives the runs the checks made "
          "(runs, crashed, killed, lost, open)", "status %d, differing: %r" % (rc, bad))


def check_cdready(arch):
    with open("/etc/fstab") as f:
        check("/dev/sr0 /media/cdrom0 udf,iso9660 user,noauto 0 0" in f.read(), "fstab has the installer's CD line")
    st = os.stat("/dev/sr0")
    check(st.st_gid == int(run("getent", "group", "cdrom")[1].split(":")[2]), "/dev/sr0 belongs to group cdrom")
    rc, out = run("runuser", "-u", PLAYER, "--", "cdready", "/media/cdrom0")
    vals = dict(re.findall(r"^(DEVICE_NAME|MOUNT_POINT|MOUNTED|RC)=(.*)$", out, re.M))
    # /dev is searched in its reading order: udev's /dev/cdrom link may come
    # before the node itself.
    device = vals.pop("DEVICE_NAME", "")
    check(rc == 0 and os.path.realpath(device) == "/dev/sr0"
          and vals == {"MOUNT_POINT": "/media/cdrom0", "MOUNTED": "1", "RC": "0"},
          "cdready /media/cdrom0 as a user in group cdrom, the disc mounted by its fstab line", out)
    fstype = run("findmnt", "-n", "-o", "FSTYPE", "/media/cdrom0")[1].strip()
    check(fstype == "udf", "the bridge disc was mounted as UDF, as mount(8) tries udf first", fstype)
    run("umount", "/media/cdrom0")


def check_remove_purge():
    files = run("dpkg", "-L", "brisande-tallyd")[1].split("\n")
    ours = [f for f in files if f.startswith("/") and os.path.isfile(f)]
    rc, out = run("apt-get", "remove", "-y", "brisande-tallyd", timeout=600)
    check(rc == 0, "apt-get remove brisande-tallyd", out[-1000:])
    check(prop("ActiveState") in ("inactive", "failed") and main_pid() == 0, "after remove: the daemon is stopped",
          prop("ActiveState"))
    check(prop("LoadState") == "not-found", "after remove: the unit is gone", prop("LoadState"))
    check(os.path.exists(LOG) and os.path.exists(LOG + ".1"), "after remove: the logs are kept")
    rc, out = run("apt-get", "purge", "-y", "brisande-tallyd", timeout=600)
    check(rc == 0, "apt-get purge brisande-tallyd", out[-1000:])
    left = [f for f in ours if os.path.lexists(f)]
    left += glob.glob(LOG + "*") + [p for p in (SOCKET, "/etc/logrotate.d/tallyd",
                                                "/etc/systemd/system/multi-user.target.wants/tallyd.service")
                                    if os.path.lexists(p)]
    check(not left, "after purge: no file of the package's left, logs and socket included", left)


def main():
    os.makedirs(os.path.dirname(REPORT), exist_ok=True)
    results, arch = sys.argv[1], sys.argv[2]
    def keep_logs():
        subprocess.run(["sh", "-c", "cp /var/log/brisande.log* /run/brisande-checks/"])

    steps = [check_started, check_sessions, check_crashes, check_stop_restart, check_reconnecting_client,
             check_rotation, check_report, lambda: check_cdready(arch), keep_logs, check_remove_purge]
    for step in steps:
        t0 = time.monotonic()
        try:
            step()
        except Exception as e:  # a broken step fails, the others still run
            check(False, "%s raised" % getattr(step, "__name__", "a step"), repr(e))
        say("     (%.1f s)" % (time.monotonic() - t0))
    # No denied system call: the drop-in turns one into SIGSYS for the daemon.
    j = journal()
    check("status=31/SYS" not in j, "no system call was denied", j[-1000:])
    say("DONE %d failed" % failures)
    with open("/run/brisande-checks/journal.txt", "w") as f:
        f.write(run("journalctl", "-b", "--no-pager", "-o", "short-monotonic")[1])
    subprocess.run(["sh", "-c", "tar -C /run/brisande-checks -cf %s . && sync" % results])


if __name__ == "__main__":
    main()
