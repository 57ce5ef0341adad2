#!/usr/bin/env bash
# Inside a private mount and pid namespace (run.sh starts it so): installs
# one target's packages into the throwaway root with dpkg, runs the
# installed programs there, then purges them.
#   in_root.sh ROOT ARCH
set -uo pipefail
root=$1 arch=$2
debs=/tmp/debs
fail() {
    echo "FAIL ($arch): $*"
    exit 1
}
ok() {
    echo "ok ($arch): $*"
}
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# The i386 programs run under the root's own qemu-i386: this kernel may not
# run i386 code itself.
run=()
[ "$arch" = i386 ] && run=(qemu-i386)

mount -t proc proc "$root/proc" || fail "mounting /proc in the root"
mount -t tmpfs -o mode=0755 tmpfs "$root/run" || fail "mounting /run in the root"

deb() { # package [arch]
    local a=${2:-$arch}
    echo "$debs/$(cd "$root$debs" && ls "$1"_*_"$a".deb)"
}

tools=(brisande-cdready brisande-tallyd brisande-tallyreport)
[ "$arch" = i386 ] && tools+=(brisande-probes)
paths=()
for p in "${tools[@]}"; do paths+=("$(deb "$p")"); done
out=$(in_root dpkg -i "${paths[@]}" 2>&1) || { echo "$out"; fail "dpkg -i ${tools[*]}"; }
ok "dpkg -i ${tools[*]}"

# The Wine side: both architectures' Windows programs side by side with this
# architecture's commands. Unpacked only, since wine and xdg-utils are not
# in the root; dpkg refuses any file that two of them would hold differently.
wine_pkgs=("$(deb brisande-wine)" "$(deb brisande-wine32 i386)" "$(deb brisande-wine64 amd64)")
out=$(in_root dpkg --unpack "${wine_pkgs[@]}" 2>&1) || { echo "$out"; fail "dpkg --unpack of the Wine side"; }
ok "dpkg --unpack brisande-wine:$arch brisande-wine32:i386 brisande-wine64:amd64 (side by side)"

# Installed files where Debian keeps them.
for f in /usr/bin/cdready /usr/sbin/tallyd /lib/systemd/system/tallyd.service /etc/logrotate.d/tallyd; do
    [ -f "$root$f" ] || fail "no $f after the install"
done
wants=/etc/systemd/system/multi-user.target.wants/tallyd.service
[ "$(readlink "$root$wants")" = /lib/systemd/system/tallyd.service ] || fail "the unit is not enabled ($wants)"
grep -qx 'ExecStart=/usr/sbin/tallyd' "$root/lib/systemd/system/tallyd.service" ||
    fail "the unit does not start /usr/sbin/tallyd"
# The 32-bit daemon's calls must pass a 64-bit systemd's filter too.
archs=native
[ "$arch" = i386 ] && archs="native x86"
grep -qx "SystemCallArchitectures=$archs" "$root/lib/systemd/system/tallyd.service" ||
    fail "the unit does not allow the calls of $arch ($archs)"
grep -qx '/etc/logrotate.d/tallyd' "$root/var/lib/dpkg/info/brisande-tallyd.conffiles" ||
    fail "the logrotate snippet is not a conffile"
ok "the unit (enabled by dh_installsystemd's script) and the logrotate conffile are in place"

# cdready on an image.
out=$(in_root "${run[@]}" /usr/bin/cdready --iso /tmp/disc.iso 2>&1)
rc=$?
[ $rc -eq 0 ] && grep -qx 'RC=0' <<<"$out" || { echo "$out"; fail "cdready --iso: status $rc"; }
ok "cdready --iso /tmp/disc.iso: RC=0, status 0"

# tallyd through its installed path: starts, serves its socket, logs a clean
# session and a crashed one, and ends on SIGTERM.
out=$(in_root "${run[@]}" /usr/sbin/tallyd 2>&1)
rc=$?
[ $rc -eq 0 ] || { echo "$out"; fail "tallyd's starter exited $rc"; }
python3 - "$root" <<'PY' || fail "tallyd session"
import os, signal, socket, sys, time
root = sys.argv[1]
os.chdir(os.path.join(root, "run"))  # a relative socket path stays short
deadline = time.time() + 30
while not os.path.exists("brisande.tallyd.socket"):
    if time.time() > deadline:
        sys.exit("no socket after 30 s")
    time.sleep(0.1)
def client():
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect("brisande.tallyd.socket")
    return c
a = client()
a.sendall(b"startserver 4711 alice\nstartapp notepad\nstopserver\n")
a.settimeout(30)
a.recv(1)  # the daemon closes the session
a.close()
b = client()
b.sendall(b"startserver 4712 bob\nstartapp sol\n")
time.sleep(1)
b.close()
log = os.path.join(root, "var/log/brisande.log")
want = ["[4711] startserver pid=4711 user=alice", "[4711] startapp notepad", "[4711] stopapp notepad",
        "[4711] stopserver", "[4712] startserver pid=4712 user=bob", "[4712] startapp sol",
        "[4712] stopapp sol (crash)", "[4712] stopserver (crash)"]
while True:
    lines = [l.split(" ", 2)[2] for l in open(log).read().splitlines()] if os.path.exists(log) else []
    if lines == want:
        break
    if time.time() > deadline:
        sys.exit("log lines %r, want %r" % (lines, want))
    time.sleep(0.1)
daemons = [int(p) for p in os.listdir("/proc") if p.isdigit()
           and b"/usr/sbin/tallyd" in open("/proc/%s/cmdline" % p, "rb").read()]
if len(daemons) != 1:
    sys.exit("%d daemons running" % len(daemons))
os.kill(daemons[0], signal.SIGTERM)
while os.path.exists("/proc/%d" % daemons[0]):
    if time.time() > deadline:
        sys.exit("the daemon outlived SIGTERM by 30 s")
    time.sleep(0.1)
print("log: " + " | ".join(want))
PY
ok "tallyd started by /usr/sbin/tallyd (status 0), served two sessions, ended on SIGTERM"

# tallyreport, from its own package, reads what the daemon just wrote.
out=$(in_root "${run[@]}" /usr/bin/tallyreport --by user --format csv /var/log/brisande.log 2>&1)
rc=$?
out=$(tr -d '\r' <<<"$out")  # CSV lines end in CRLF
want='user,runs,seconds,median_seconds,crashed,killed,lost,open,peak,peak_at'
# one crashed run, one at once, and when: ISO 8601 with the zone's offset
bob='bob,1,[0-9]+,[0-9]*,1,0,0,0,1,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}$'
[ $rc -eq 0 ] && [ "$(head -n 1 <<<"$out")" = "$want" ] &&
    grep -q '^alice,1,' <<<"$out" && grep -Eq "^$bob" <<<"$out" ||
    { echo "$out"; fail "tallyreport on the daemon's log: status $rc"; }
ok "tallyreport /var/log/brisande.log: alice's run, bob's crashed run"

# The same log as one host of a central store, and the rsyslog examples
# where each package puts them.
mkdir -p "$root/tmp/store/ws01"
cp "$root/var/log/brisande.log" "$root/tmp/store/ws01/brisande.log"
out=$(in_root "${run[@]}" /usr/bin/tallyreport --hosts /tmp/store --by host,user --format csv 2>&1)
rc=$?
out=$(tr -d '\r' <<<"$out")
[ $rc -eq 0 ] && [ "$(head -n 1 <<<"$out")" = host,$want ] && grep -Eq "^ws01,$bob" <<<"$out" ||
    { echo "$out"; fail "tallyreport --hosts on a store of the daemon's log: status $rc"; }
for f in /usr/share/doc/brisande-tallyd/examples/brisande-sender.conf \
         /usr/share/doc/brisande-tallyreport/examples/brisande-receiver.conf \
         /usr/share/doc/brisande-tallyreport/examples/brisande-receiver.logrotate; do
    [ -f "$root$f" ] || fail "no $f after the install"
done
ok "tallyreport --hosts on a store: ws01's runs; the rsyslog examples in place"

if [ "$arch" = i386 ]; then
    out=$(in_root qemu-i386 /usr/bin/threadprobe -t 2>&1)
    [ "$out" = nptl ] || fail "threadprobe -t said [$out]"
    in_root qemu-i386 /usr/bin/threadprobe >/dev/null 2>&1
    rc=$?
    [ $rc -eq 3 ] || fail "threadprobe exited $rc, want 3 (NPTL)"
    ok "threadprobe -t: nptl; threadprobe: status 3"
    out=$(in_root qemu-i386 /usr/bin/mapprobe 2>&1)
    rc=$?
    [ $rc -eq 0 ] || { echo "$out"; fail "mapprobe under qemu-i386 exited $rc"; }
    ok "mapprobe: status 0"
fi

# The pmkeep command picks the module of the prefix's architecture; a
# stand-in wine says what it was asked to start.
mkdir -p "$root/tmp/stub" "$root/tmp/prefix32" "$root/tmp/prefix64"
printf '#!/bin/sh\necho "$1"\n' >"$root/tmp/stub/wine"
chmod +x "$root/tmp/stub/wine"
printf 'WINE REGISTRY Version 2\n\n#arch=win32\n' >"$root/tmp/prefix32/system.reg"
printf 'WINE REGISTRY Version 2\n\n#arch=win64\n' >"$root/tmp/prefix64/system.reg"
for bits in 32 64; do
    case $bits in 32) want=/usr/lib/i386-linux-gnu/brisande/i386-windows/pmkeep.exe ;;
                  64) want=/usr/lib/x86_64-linux-gnu/brisande/x86_64-windows/pmkeep.exe ;; esac
    out=$(chroot "$root" env -i PATH=/tmp/stub:/usr/bin:/bin WINEPREFIX=/tmp/prefix$bits /usr/bin/pmkeep 2>&1)
    [ "$out" = "$want" ] || fail "pmkeep in a win$bits prefix started [$out], want $want"
done
ok "pmkeep starts the i386 module in a win32 prefix and the x86_64 one in a win64 prefix"

# brisande-wine-setup registers the webwrap.exe of the prefix's
# architecture. A stand-in wine: winepath names every path on drive Z:; cmd
# runs the batch of queries, where each reg query finds no key and each echo
# says its text; reg import keeps the file it was given.
mkdir -p "$root/tmp/setupstub"
cat >"$root/tmp/setupstub/wine" <<'STUB'
#!/bin/sh
case $1 in
winepath) shift 2; for p; do printf 'Z:%s\n' "$p" | tr / '\\'; done ;;
cmd) printf '%s\n' "$3" | tr '&' '\n' |
     sed -n 's/^ *echo //p; s/^ *reg query .*/reg: Unable to find the specified registry key/p' ;;
reg) [ "$2" = import ] && cp "$(printf '%s' "${3#Z:}" | tr '\\' /)" /tmp/imported.reg ;;
esac
exit 0
STUB
chmod +x "$root/tmp/setupstub/wine"
for bits in 32 64; do
    case $bits in 32) module='Z:\usr\lib\i386-linux-gnu\brisande\i386-windows\webwrap.exe' ;;
                  64) module='Z:\usr\lib\x86_64-linux-gnu\brisande\x86_64-windows\webwrap.exe' ;; esac
    # The line of the .reg file that sets "MODULE" "%1", escaped as REGEDIT4 asks.
    want="@=\"$(printf '"%s" "%%1"' "$module" | sed 's/\\/\\\\/g; s/"/\\"/g')\""
    rm -f "$root/tmp/imported.reg"
    out=$(chroot "$root" env -i PATH=/tmp/setupstub:/usr/bin:/bin WINEPREFIX=/tmp/prefix$bits \
          /usr/bin/brisande-wine-setup 2>&1) || fail "brisande-wine-setup in a win$bits prefix: $out"
    imported=$(tr -d '\r' <"$root/tmp/imported.reg" 2>/dev/null)
    [ "$(grep -cxF "$want" <<<"$imported")" = 5 ] && [ "$(grep -c '^@="htmlfile"$' <<<"$imported")" = 4 ] ||
        { echo "$imported"; fail "brisande-wine-setup in a win$bits prefix did not register $module"; }
done
ok "brisande-wine-setup registers the i386 webwrap.exe in a win32 prefix and the x86_64 one in a win64 prefix"

printf '#!/bin/sh\necho "xdg-open $*"\n' >"$root/tmp/stub/xdg-open"
chmod +x "$root/tmp/stub/xdg-open"
out=$(chroot "$root" env -i PATH=/tmp/stub:/usr/bin:/bin "${run[@]}" /usr/bin/hostopen https://example.com/ 2>&1)
[ "$out" = "xdg-open https://example.com/" ] || fail "hostopen handed on [$out]"
ok "hostopen hands its URL to xdg-open"

all=("${tools[@]}" brisande-wine brisande-wine32:i386 brisande-wine64:amd64)
out=$(in_root dpkg --purge "${all[@]}" 2>&1) || { echo "$out"; fail "dpkg --purge"; }
for f in /usr/bin/cdready /usr/sbin/tallyd /usr/bin/tallyreport /lib/systemd/system/tallyd.service /etc/logrotate.d/tallyd \
         /etc/systemd/system/multi-user.target.wants/tallyd.service /usr/bin/pmkeep /var/log/brisande.log; do
    [ ! -e "$root$f" ] && [ ! -L "$root$f" ] || fail "$f is left after dpkg --purge"
done
ok "dpkg --purge leaves none of their files, tallyd's log included"
