#!/usr/bin/env bash
# tallyd demo: runs the installed daemon in a private mount and pid namespace
# (its own /run, /var/log and /dev/log), drives a short session and a crash,
# then shows the log file and the syslog lines. Usage: demo.sh PREFIX (as root)
set -euo pipefail
prefix=${1:?usage: demo.sh PREFIX}
tallyd=$(readlink -f "$prefix")/sbin/tallyd
[ -x "$tallyd" ] || { echo "demo.sh: no $tallyd (run cmake --install first)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "demo.sh: needs root for its private namespace" >&2; exit 1; }
command -v python3 >/dev/null || { echo "demo.sh: needs python3" >&2; exit 1; }

# Everything below runs as pid 1 of a new namespace: whatever is left when it
# ends is killed with it, and none of its mounts reach the machine.
exec unshare --mount --pid --fork --propagation private env TALLYD="$tallyd" bash -euo pipefail -c '
mount -t proc proc /proc
mount -t tmpfs -o mode=0755 tmpfs /dev
for n in "null 1 3" "zero 1 5" "urandom 1 9"; do set -- $n; mknod -m 666 /dev/$1 c $2 $3; done
mount -t tmpfs -o mode=0755 tmpfs /run
[ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
mount -t tmpfs -o mode=0755 tmpfs /var/log

# A tiny syslog daemon: every datagram sent to /dev/log, one per line.
python3 - <<"PY" &
import socket, os
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log"); os.chmod("/dev/log", 0o666)
with open("/run/syslog.txt", "a", buffering=1) as out:
    while True:
        out.write(s.recv(4096).decode(errors="replace").rstrip("\n") + "\n")
PY
for _ in $(seq 100); do [ -S /dev/log ] && break; sleep 0.05; done

echo "== starting $TALLYD"
"$TALLYD"; echo "starter exit status: $?"
echo "-> the starting process returns once the daemon serves, which goes on in the background"
for _ in $(seq 100); do [ -S /var/run/brisande.tallyd.socket ] && [ -f /var/log/brisande.log ] && break; sleep 0.05; done
ls -l /var/run/brisande.tallyd.socket
echo "-> mode 0666: every local user may connect"

python3 - <<"PY"
import socket, time
def client():
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect("/var/run/brisande.tallyd.socket")
    return c
# A server run that says goodbye.
a = client()
for line in ["startserver 4711 alice", "startapp notepad", "startapp Microsoft Word",
             "stopapp notepad", "stopserver"]:
    a.sendall((line + "\n").encode()); time.sleep(0.1)
a.recv(1); a.close()
# One that crashes with an application still open.
b = client()
b.sendall(b"startserver 4712 bob\nstartapp sol\n"); time.sleep(0.2)
b.close(); time.sleep(0.2)
# One still running when the daemon is stopped.
c = client()
c.sendall(b"startserver 4713 carol\nstartapp winmine\n"); time.sleep(0.2)
import os, signal
pid = int(open("/run/syslog.txt").read().split("tallyd[")[1].split("]")[0])
os.kill(pid, signal.SIGTERM); time.sleep(0.5)
PY

echo "== /var/log/brisande.log"
cat /var/log/brisande.log
echo "-> alice said stopserver: her open application closes plainly; bob hung up with sol open: (crash); carol was still connected at SIGTERM: (killed)"
echo "== syslog"
cat /run/syslog.txt
echo "-> the daemon reports its own life to syslog (facility daemon); signal 15 is SIGTERM, which ends it with status 1"
echo "== socket file after the end"
ls -l /var/run/brisande.tallyd.socket
echo "-> the socket file stays behind; the next start replaces it"
'
