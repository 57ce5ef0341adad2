#!/usr/bin/env python3
"""The fleet suite: three product machines and one central log server, each
in network, mount, pid and UTS namespaces of its own, joined by veth pairs
whose addresses live only inside those namespaces. On each machine the real
tallyd writes /var/log/brisande.log (a tmpfs of the machine's own) and
Debian's rsyslog forwards it with the shipped sender configuration; the
central rsyslog stores it with the shipped receiver configuration. Scripted
sessions run on every machine while tallyd's log rotates on one (logrotate
with the shipped snippet), the central rsyslog is killed and restarted, and
one machine's link is down for a while. Then each host's file in the store
must be the host's own log, lines in order, none lost; lines that RELP sent
again after a reconnect are counted by their place in the host's log. And
`tallyreport --hosts` on the store must give what the hosts' own logs give,
with the fleet's peak where the script made it.

Run it as root inside a mount and pid namespace of its own (CMake does so
with unshare): every process it starts dies with it. The machine's own
syslog, /var/log and /run are never touched."""
import argparse
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

HOSTS = ["ws1", "ws2", "ws3"]
CENTRAL = "logs.fleet.test"
FIRST_PORT = 2514
T0 = time.monotonic()


def say(msg):
    print("[%6.1f s] %s" % (time.monotonic() - T0, msg), flush=True)


def fail(msg):
    say("FAIL: " + msg)
    sys.exit(1)


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", **kw)
    if p.returncode != 0:
        fail("%s exited %d:\n%s" % (" ".join(cmd), p.returncode, p.stdout))
    return p.stdout


class Box:
    """A machine: namespaces of its own, held by a sleeping init."""

    def __init__(self, name, work):
        self.name, self.work = name, os.path.join(work, name)
        os.makedirs(self.work, exist_ok=True)
        self.holder = subprocess.Popen(["unshare", "--net", "--mount", "--pid", "--fork", "--uts", "--mount-proc",
                                        "--propagation", "private", "sleep", "100000"])
        deadline = time.monotonic() + 10
        self.pid = None
        while time.monotonic() < deadline and not self.pid:
            try:
                with open("/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid)) as f:
                    kids = f.read().split()
                self.pid = int(kids[0]) if kids else None
            except OSError:
                pass
            time.sleep(0.01)
        if not self.pid:
            fail("no namespace init for " + name)
        self.pid_ns = os.readlink("/proc/%d/ns/pid" % self.pid)
        run_dir = "/run" if os.path.islink("/var/run") else "/var/run"
        # Fixed paths of the machine's own, and a /dev without /dev/log: the
        # daemons' syslog lines go nowhere.
        self.sh("mount -t tmpfs -o mode=0755 tmpfs /run && "
                "{ [ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run; } && "
                "mount -t tmpfs -o mode=0755 tmpfs /var/log && "
                "mount -t tmpfs -o mode=0755 tmpfs /dev && "
                "mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && "
                "mknod -m 666 /dev/random c 1 8 && mknod -m 666 /dev/urandom c 1 9 && "
                "hostname %s && ip link set lo up" % name)
        self.socket = self.path(run_dir + "/brisande.tallyd.socket")

    def enter(self, cmd):
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "-p", "-u", "--"] + cmd

    def net(self, cmd):
        """In the machine's network namespace only: pids are the suite's."""
        return ["nsenter", "-t", str(self.pid), "-n", "--"] + cmd

    def sh(self, script):
        return run(self.enter(["sh", "-ec", script]))

    def path(self, p):
        """A path inside the machine, seen from outside."""
        return "/proc/%d/root%s" % (self.pid, p)

    def pids_of(self, comm):
        found = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/pid" % p) != self.pid_ns:
                    continue
                with open("/proc/%s/comm" % p) as f:
                    if f.read().strip() == comm:
                        found.append(int(p))
            except OSError:
                pass
        return found


def make_certificates(d):
    """A CA, the server's certificate and one per machine (and for the
    rogue check, none more: a machine only ever has its own)."""
    os.makedirs(d, exist_ok=True)
    ossl = lambda *a: run(["openssl"] + list(a), cwd=d)
    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "ca-key.pem", "-out", "ca.pem", "-days", "2", "-subj", "/CN=fleet test CA")
    for name in [CENTRAL] + ["%s.fleet.test" % h for h in HOSTS]:
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", name + "-key.pem", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth,clientAuth\n" % name)
        ossl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
             "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")


def main_config(box, snippet, extra=""):
    """What /etc/rsyslog.conf would hold on the machine: a work directory, a
    module loaded before the snippets (as Debian's imuxsock and imklog are),
    rsyslog's own messages in a file, then the shipped snippet."""
    spool = os.path.join(box.work, "spool")
    os.makedirs(spool, exist_ok=True)
    conf = os.path.join(box.work, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write('global(workDirectory="%s")\n' % spool)
        f.write('module(load="imuxsock" SysSock.Use="off")\n')
        f.write(extra)
        f.write('*.* action(type="omfile" file="%s")\n' % os.path.join(box.work, "rsyslog-own.log"))
        f.write('include(file="%s")\n' % snippet)
    return conf


def render_sender(example, out, port, certs, cert_name):
    """The shipped sender snippet with the site's values filled in."""
    text = open(example).read()
    text = text.replace('target="logs.example.org"', 'target="10.213.%d.1"' % (port - FIRST_PORT + 1))
    text = text.replace('port="2514"', 'port="%d"' % port)
    text = text.replace('tls.permittedPeer=["logs.example.org"]', 'tls.permittedPeer=["%s"]' % CENTRAL)
    text = text.replace("/etc/rsyslog-brisande/ca.pem", os.path.join(certs, "ca.pem"))
    text = text.replace("/etc/rsyslog-brisande/host.pem", os.path.join(certs, cert_name + ".pem"))
    text = text.replace("/etc/rsyslog-brisande/host-key.pem", os.path.join(certs, cert_name + "-key.pem"))
    with open(out, "w") as f:
        f.write(text)
    return out


def render_receiver(example, out, certs):
    """The shipped receiver snippet: its listener line for ws01 made into one
    for each of our machines, the server's certificate files filled in."""
    lines = open(example).read().splitlines(keepends=True)
    template = [l for l in lines if l.startswith("input(") and 'name="ws01"' in l]
    if len(template) != 1:
        fail("the receiver example has no single listener line for ws01")
    body = []
    for l in lines:
        if not l.startswith("input("):
            body.append(l)
            continue
        if l is not template[0]:
            continue
        for i, h in enumerate(HOSTS):
            body.append(l.replace('port="2514"', 'port="%d"' % (FIRST_PORT + i))
                        .replace('name="ws01"', 'name="%s"' % h)
                        .replace('"ws01.example.org"', '"%s.fleet.test"' % h))
    text = "".join(body)
    text = text.replace("/etc/rsyslog-brisande/ca.pem", os.path.join(certs, "ca.pem"))
    text = text.replace("/etc/rsyslog-brisande/server.pem", os.path.join(certs, CENTRAL + ".pem"))
    text = text.replace("/etc/rsyslog-brisande/server-key.pem", os.path.join(certs, CENTRAL + "-key.pem"))
    with open(out, "w") as f:
        f.write(text)
    return out


class Rsyslog:
    def __init__(self, box, rsyslogd, moddir, conf, tag):
        self.box, self.rsyslogd, self.moddir, self.conf = box, rsyslogd, moddir, conf
        self.pidfile = os.path.join(box.work, tag + ".pid")
        self.tag = tag

    def check(self):
        out = subprocess.run(self.box.enter([self.rsyslogd, "-N1", "-f", self.conf, "-M", self.moddir]),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        errors = [l for l in out.splitlines() if "error" in l.lower()]
        if errors:
            fail("%s on %s: the configuration does not validate:\n%s" % (self.tag, self.box.name, out))

    def start(self):
        before = set(self.box.pids_of("rsyslogd"))
        run(self.box.enter(["env", "TZ=UTC", self.rsyslogd, "-f", self.conf, "-i", self.pidfile, "-M", self.moddir]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            new = set(self.box.pids_of("rsyslogd")) - before
            if new:
                self.pid = new.pop()
                return
            time.sleep(0.05)
        fail("%s on %s did not start" % (self.tag, self.box.name))

    def pid_in_box(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
        fail("no pid of %s in its namespace" % self.tag)

    def kill(self):
        os.kill(self.pid, 9)
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % self.pid) and time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % self.pid) as f:
                    if f.read().split(") ")[1].startswith("Z"):
                        break
            except OSError:
                break
            time.sleep(0.05)
        try:
            os.unlink(self.pidfile)
        except OSError:
            pass


class Session:
    """One Wine session as tallyd sees it: a client of its socket."""

    def __init__(self, box, pid, user):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(box.socket)
        self.send("startserver %d %s\n" % (pid, user))

    def send(self, text):
        self.s.sendall(text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)

    def stop(self):
        self.send("stopserver\n")
        self.s.settimeout(10)
        try:
            self.s.recv(1)  # the daemon closes the session
        except OSError:
            pass
        self.s.close()

    def crash(self):
        self.s.close()


APPS = ["Microsoft Word", "Microsoft Excel", "notepad", "sol", "calc", "Adobe Reader 9"]


def activity(box, pids, stop_flag, rng, extras):
    """Sessions one after another, each with a few applications at a time
    (at most two), until stop_flag is set; some crash, some start the same
    application twice in one second."""
    n = 0
    while not stop_flag.is_set():
        n += 1
        s = Session(box, next(pids), "user%d" % rng.randrange(4))
        open_apps = []
        for _ in range(rng.randrange(2, 6)):
            if len(open_apps) == 2 or (open_apps and rng.random() < 0.4):
                a = open_apps.pop(rng.randrange(len(open_apps)))
                s.send("stopapp %s\n" % a)
            else:
                a = rng.choice(APPS)
                open_apps.append(a)
                s.send("startapp %s\n" % a)
            time.sleep(rng.uniform(0.02, 0.15))
        if n % 5 == 0 and not open_apps:
            s.send("startapp notepad\nstartapp notepad\n")  # identical lines, as tallyd writes them
            s.send("stopapp notepad\nstopapp notepad\n")
        if extras and n == 3:
            for line in extras:
                s.send(line)
        if n % 4 == 0:
            time.sleep(0.1)
            s.crash()
        else:
            s.stop()
        time.sleep(rng.uniform(0.05, 0.2))


def counter(start):
    n = start
    while True:
        yield n
        n += 1


def local_log(box):
    """The host's own log: its rotated copy (if any) and the current file."""
    data = b""
    for name in ("brisande.log.1", "brisande.log"):
        p = box.path("/var/log/" + name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                data += f.read()
    return data


def stored_log(store_dir, host):
    """A host's file in the store: its rotated copy (if any), then the current one."""
    data = b""
    for name in ("brisande.log.1", "brisande.log"):
        p = os.path.join(store_dir, host, name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                data += f.read()
    return data


def align(local, central):
    """Each central line against the host's own lines by their place in it:
    (matched local lines, lines sent again, error or None). A line sent again
    repeats the lines just before the place reached, as RELP resends what was
    not acknowledged."""
    i = k = dups = 0
    while k < len(central):
        if i < len(local) and central[k] == local[i]:
            i += 1
            k += 1
            continue
        for j in range(i - 1, max(-1, i - 5000), -1):
            n = i - j
            if central[k:k + n] == local[j:i]:
                dups += n
                k += n
                break
        else:
            return i, dups, "line %d of the store (%r) is not the host's line %d (%r)" % (
                k + 1, central[k][:80], i + 1, local[i][:80] if i < len(local) else None)
    return i, dups, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tallyd", required=True)
    ap.add_argument("--tallyreport", required=True)
    ap.add_argument("--examples", required=True, help="tallyd/rsyslog")
    ap.add_argument("--logrotate-conf", required=True, help="tallyd/tallyd.logrotate")
    ap.add_argument("--rsyslog-root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    if os.getpid() != 1 and os.readlink("/proc/self/ns/pid") == os.readlink("/proc/1/ns/pid"):
        fail("run me inside a pid namespace of my own (unshare --mount --pid --fork --mount-proc)")
    rsyslogd = os.path.join(a.rsyslog_root, "usr/sbin/rsyslogd")
    moddir = [os.path.join(a.rsyslog_root, "usr/lib", d, "rsyslog") for d in os.listdir(
        os.path.join(a.rsyslog_root, "usr/lib")) if os.path.exists(os.path.join(a.rsyslog_root, "usr/lib", d,
                                                                                 "rsyslog/imrelp.so"))]
    if not os.access(rsyslogd, os.X_OK) or not moddir:
        fail("no rsyslogd with imrelp under " + a.rsyslog_root)
    moddir = moddir[0]
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    certs = os.path.join(a.work, "certs")
    make_certificates(certs)
    say("rsyslog %s from %s" % (run([rsyslogd, "-v"]).split()[1], a.rsyslog_root))

    central = Box("central", a.work)
    boxes = [Box(h, a.work) for h in HOSTS]
    for i, b in enumerate(boxes):
        # A point-to-point link from the server to each machine.
        run(central.net(["ip", "link", "add", "to-" + b.name, "type", "veth", "peer", "name", "eth0",
                         "netns", str(b.pid)]))
        run(central.net(["ip", "addr", "add", "10.213.%d.1/30" % (i + 1), "dev", "to-" + b.name]))
        run(central.net(["ip", "link", "set", "to-" + b.name, "up"]))
        b.sh("ip addr add 10.213.%d.2/30 dev eth0 && ip link set eth0 up" % (i + 1))
    say("namespaces: the server and %s, linked by veth" % ", ".join(HOSTS))

    receiver = render_receiver(os.path.join(a.examples, "brisande-receiver.conf"),
                               os.path.join(central.work, "brisande-receiver.conf"), certs)
    # Repeated-message reduction on, as some distributions set it: identical
    # lines must still all arrive.
    store_rs = Rsyslog(central, rsyslogd, moddir,
                       main_config(central, receiver, "$RepeatedMsgReduction on\n"), "central")
    store_rs.check()
    store_rs.start()
    senders = []
    for i, b in enumerate(boxes):
        run(b.enter(["env", "TZ=UTC", a.tallyd]))
        snippet = render_sender(os.path.join(a.examples, "brisande-sender.conf"),
                                os.path.join(b.work, "brisande-sender.conf"), FIRST_PORT + i, certs,
                                "%s.fleet.test" % b.name)
        r = Rsyslog(b, rsyslogd, moddir, main_config(b, snippet), "sender")
        r.check()
        r.start()
        senders.append(r)
    # A rogue on ws1: its own certificate, ws2's port. It must not get in.
    rogue_box = os.path.join(a.work, "ws1-rogue")
    rogue = Box.__new__(Box)
    rogue.__dict__.update(boxes[0].__dict__)
    rogue.work = rogue_box
    os.makedirs(rogue_box, exist_ok=True)
    rogue_snippet = render_sender(os.path.join(a.examples, "brisande-sender.conf"),
                                  os.path.join(rogue_box, "brisande-sender.conf"), FIRST_PORT + 1, certs,
                                  "ws1.fleet.test")
    # ws2's port, reached over ws1's own link.
    text = open(rogue_snippet).read().replace('target="10.213.2.1"', 'target="10.213.1.1"')
    open(rogue_snippet, "w").write(text)
    rogue_rs = Rsyslog(rogue, rsyslogd, moddir, main_config(rogue, rogue_snippet), "rogue sender")
    rogue_rs.start()
    say("tallyd and a sending rsyslog on each machine, the central rsyslog, and a rogue sender on ws1")

    # Scripted sessions on every machine; pid 4242 on each of them, as
    # different machines reuse process numbers.
    rng = random.Random(21)
    stop_flag = threading.Event()
    long_name = "\x01" * 60000  # written as #001, four bytes each: a line of 240 KB
    extras = {
        "ws1": ["startapp %s\n" % long_name, "stopapp %s\n" % long_name,
                "startapp caf\udce9 #x41 (\u00e9)\n", "stopapp caf\udce9 #x41 (\u00e9)\n"],
    }
    for b in boxes:
        s = Session(b, 4242, "shared")
        s.send("startapp winmine\n")
        s.stop()
    threads = [threading.Thread(target=activity, args=(b, counter(1000 + 10000 * i), stop_flag,
                                                         random.Random(i), extras.get(b.name)))
               for i, b in enumerate(boxes)]
    for t in threads:
        t.start()
    time.sleep(4)
    say("rotation on ws2: logrotate -f with the shipped snippet, sessions going on")
    lr_state = os.path.join(boxes[1].work, "logrotate.state")
    shutil.copy(a.logrotate_conf, os.path.join(boxes[1].work, "tallyd.logrotate"))
    os.chmod(os.path.join(boxes[1].work, "tallyd.logrotate"), 0o644)
    run(boxes[1].enter(["logrotate", "-f", "-s", lr_state, os.path.join(boxes[1].work, "tallyd.logrotate")]))
    if not os.path.exists(boxes[1].path("/var/log/brisande.log.1")):
        fail("logrotate left no brisande.log.1 on ws2")
    time.sleep(4)
    say("the central rsyslog killed (SIGKILL) in the middle of the sessions")
    store_rs.kill()
    time.sleep(3)
    store_rs.start()
    say("the central rsyslog started again")
    time.sleep(3)
    say("ws3's link down for 12 s, with a burst of 2,400 lines meanwhile")
    boxes[2].sh("ip link set eth0 down")
    time.sleep(2)
    burst = Session(boxes[2], 9999, "burst")
    for _ in range(12):
        burst.send("startapp burst\nstopapp burst\n" * 100)
        time.sleep(0.2)
    burst.stop()
    time.sleep(6)
    boxes[2].sh("ip link set eth0 up")
    say("ws3's link up again")
    time.sleep(3)
    stop_flag.set()
    for t in threads:
        t.join(30)
    time.sleep(1.5)

    # The peak: 3 + 2 + 4 applications at once, AutoCAD LT (which the
    # sessions before never ran) 1 + 1 + 2 times. Before it, no more than
    # two applications were open on a machine at a time.
    say("the peak: 9 applications at once across the machines, AutoCAD LT 4 times")
    peak_sessions = []
    for b, apps in zip(boxes, [["AutoCAD LT", "Microsoft Excel", "notepad"],
                               ["AutoCAD LT", "Microsoft Excel"],
                               ["AutoCAD LT", "AutoCAD LT", "calc", "sol"]]):
        s = Session(b, 7000, "peak")
        for app in apps:
            s.send("startapp %s\n" % app)
        peak_sessions.append((b, s))
        time.sleep(1.2)
    time.sleep(1)
    for b, s in peak_sessions:
        s.stop()
        time.sleep(1.1)

    # Everything the machines wrote must arrive.
    store_dir = central.path("/var/log/brisande")

    def wait_for_store(what):
        say("waiting for the store to hold every host's lines (%s)" % what)
        deadline = time.monotonic() + 120
        while True:
            results = {}
            for b in boxes:
                local = local_log(b).split(b"\n")[:-1]
                stored = stored_log(store_dir, b.name).split(b"\n")[:-1]
                results[b.name] = (local, stored) + align(local, stored)
            done = all(r[2] == len(r[0]) and r[4] is None for r in results.values())
            if done or time.monotonic() > deadline:
                return results
            time.sleep(1)

    results = wait_for_store("all but the last sessions")
    # The store rotates with the shipped snippet; its postrotate tells the
    # server's rsyslog to reopen its files, here by SIGHUP to the test's own
    # (Debian's rsyslog-rotate would signal the machine's rsyslog service).
    say("the store rotated: logrotate -f with the receiver's snippet, then more sessions on every machine")
    conf = os.path.join(central.work, "brisande.logrotate")
    with open(os.path.join(a.examples, "brisande-receiver.logrotate")) as f:
        text = f.read()
    if "/usr/lib/rsyslog/rsyslog-rotate" not in text:
        fail("the receiver's logrotate snippet has no rsyslog-rotate")
    with open(conf, "w") as f:
        f.write(text.replace("/usr/lib/rsyslog/rsyslog-rotate", "kill -HUP %d" % store_rs.pid_in_box()))
    os.chmod(conf, 0o644)
    run(central.enter(["logrotate", "-f", "-s", os.path.join(central.work, "logrotate.state"), conf]))
    for b in boxes:
        if not os.path.exists(os.path.join(store_dir, b.name, "brisande.log.1")):
            fail("the store's rotation left no brisande.log.1 for " + b.name)
    for i, b in enumerate(boxes):
        s = Session(b, 8000 + i, "after")
        s.send("startapp notepad\n")
        s.stop()
    results = wait_for_store("after the store's rotation")
    lost_total = dup_total = 0
    for name, (local, stored, matched, dups, error) in results.items():
        lost = len(local) - matched
        lost_total += lost
        dup_total += dups
        same = stored_log(store_dir, name) == local_log(boxes[HOSTS.index(name)])
        say("%s: %d lines in its log, %d in the store: lost %d, sent again %d%s" % (
            name, len(local), len(stored), lost, dups, " (byte for byte the same)" if same else ""))
        if error:
            # Both sides kept for a look: the host's log and its file in the store.
            for suffix, lines in (("log", local), ("stored", stored)):
                with open(os.path.join(a.work, "%s.%s" % (name, suffix)), "wb") as f:
                    f.write(b"".join(l + b"\n" for l in lines))
            fail("%s: %s" % (name, error))
    if lost_total:
        fail("%d lines lost" % lost_total)
    # The rogue sender on ws1 (ws2's port, its own certificate) wrote nothing.
    if sorted(os.listdir(store_dir)) != sorted(HOSTS):
        fail("the store holds %s" % sorted(os.listdir(store_dir)))
    rotated = local_log(boxes[1]).count(b"\n") - open(boxes[1].path("/var/log/brisande.log"), "rb").read().count(
        b"\n")
    say("ws2's rotated copy holds %d lines; the long line (%d bytes) arrived whole" % (
        rotated, max(len(l) for l in results["ws1"][0])))
    if max(len(l) for l in results["ws1"][1]) < 240000:
        fail("the 240 KB line did not arrive whole")

    # The report on the store against the reports on each host's own log:
    # tallyreport --hosts rebuilds each host apart, so its rows for a host are
    # that host's report, and across hosts the counts add up. Where RELP sent
    # lines again, the store is read without them, as their places tell.
    store = store_dir
    if dup_total:
        store = os.path.join(a.work, "store-without-resent-lines")
        for b in boxes:
            os.makedirs(os.path.join(store, b.name))
            with open(os.path.join(store, b.name, "brisande.log"), "wb") as f:
                f.write(b"".join(l + b"\n" for l in results[b.name][0]))
    env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    report_of = lambda *args: json.loads(run([a.tallyreport, "--format", "json"] + list(args), env=env))
    per_host = report_of("--hosts", store, "-r", "--by", "host,user,app")
    fleet = report_of("--hosts", store, "-r", "--by", "user,app")
    sums = {}
    counts = {"unparsed": 0, "ambiguous": 0, "flagged": 0}
    for b in boxes:
        own = os.path.join(a.work, b.name + ".log")
        with open(own, "wb") as f:
            f.write(local_log(b))
        alone = report_of("--by", "user,app", own)
        # A store names each peak holder's host; a host's own log has none to name.
        rows = [{k: ([{hk: hv for hk, hv in h.items() if hk != "host"} for h in v] if k == "peak_holders" else v)
                 for k, v in g.items() if k != "host"}
                for g in per_host["groups"] if g["host"] == b.name]
        if rows != alone["groups"]:
            fail("%s: tallyreport --hosts gives\n%s\nthe host's own log\n%s" % (b.name, rows, alone["groups"]))
        for g in alone["groups"]:
            s = sums.setdefault((g["user"], g["app"]), {k: 0 for k in ("runs", "seconds", "crashed", "killed",
                                                                        "lost", "open")})
            for k in s:
                s[k] += g[k]
        for k in counts:
            counts[k] += alone[k]
    got = {(g["user"], g["app"]): {k: g[k] for k in ("runs", "seconds", "crashed", "killed", "lost", "open")}
           for g in fleet["groups"]}
    if got != sums or any(fleet[k] != counts[k] for k in counts):
        fail("tallyreport --hosts --by user,app does not add up the hosts' own reports")
    say("tallyreport --hosts: each host's rows are its own log's report, and the fleet's rows their sums "
        "(%d groups, %d runs)" % (len(got), sum(v["runs"] for v in got.values())))
    report = report_of("--hosts", store, "-r", "--by", "app")
    last_start = {}
    for b in boxes:
        for l in local_log(b).decode("utf-8", "replace").splitlines():
            m = re.match(r"(\S+ \S+) \[7000\] startapp (.*)$", l)
            if m:
                last_start[m.group(2)] = max(last_start.get(m.group(2), ""), m.group(1))
                last_start[""] = max(last_start.get("", ""), m.group(1))
    # JSON writes stamps in ISO 8601 with the offset: +00:00 under TZ=UTC.
    for k, v in last_start.items():
        last_start[k] = v.replace(".", "-").replace(" ", "T") + "+00:00"
    peak = report["peak"]
    if (peak["apps"], peak["at"]) != (9, last_start[""]):
        fail("the fleet's peak is %s, want 9 at %s" % (peak, last_start[""]))
    held = [h["app"] for h in peak["holders"]]
    if len(held) != 9 or held.count("AutoCAD LT") != 4 or any(h["host"] not in HOSTS for h in peak["holders"]):
        fail("the fleet's peak is held by %s, want 9 runs on the hosts, AutoCAD LT 4 of them" % peak["holders"])
    word = [g for g in report["groups"] if g["app"] == "AutoCAD LT"][0]
    if (word["peak"], word["peak_at"]) != (4, last_start["AutoCAD LT"]):
        fail("AutoCAD LT's peak is %s at %s, want 4 at %s" % (word["peak"], word["peak_at"],
                                                               last_start["AutoCAD LT"]))
    say("tallyreport --hosts on the store gives what the hosts' own logs give; the fleet's peak: %d at %s, "
        "AutoCAD LT's: %d at %s" % (report["peak"]["apps"], report["peak"]["at"], word["peak"],
                                        word["peak_at"]))
    raw = run([a.tallyreport, "--hosts", store_dir, "-r", "--by", "host"], env=env)
    say("the store, server runs per host:\n" + raw)
    say("fleet suite passed: lost 0, sent again %d" % dup_total)


if __name__ == "__main__":
    main()
