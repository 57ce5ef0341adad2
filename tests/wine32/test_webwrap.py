#!/usr/bin/env python3
"""webwrap.exe for i686, as the i386 install lays it out, in 32-bit Wine, in
one boot: the hand-off table of the 64-bit suite (webwrap/tests/handoff_cases.tsv)
with a recording hostopen that Wine starts as a host program through
WINEPATH; the table again through the install's own i386 hostopen, whose
xdg-open records; a host path with quotes, backslashes and blanks; and no
hostopen to start. Then the way applications meet it: the installed
brisande-wine-setup makes webwrap the browser of the win32 prefix (the i386
program, and no other key written; a second run writes nothing), a Windows
program opens the URLs and files of webwrap/tests/shellexecute_cases.tsv through
ShellExecuteA, ShellExecuteExA and cmd's start, and --remove puts Wine's own
browser back."""

import argparse
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
import winevm  # noqa: E402
import winereg  # noqa: E402
from winevm import vm, quote  # noqa: E402

ROOT = winevm.ROOT
WEBWRAP = "Z:\\opt\\brisande\\lib\\brisande\\i386-windows\\webwrap.exe"
TEST_DIR = "C:\\webwrap-test"
HOST_DIR = winevm.HOME + "/.wine/dosdevices/c:/webwrap-test"
MADE_DIR = winevm.HOME + "/.wine/drive_c/webwrap-test"

# The ShellExecute table's folder, the installed setup command, and what it
# registers: the default values of these keys of HKEY_CLASSES_ROOT.
SHELL_HOST_DIR = winevm.HOME + "/.wine/dosdevices/c:/shell-test"
SHELL_MADE_DIR = winevm.HOME + "/.wine/drive_c/shell-test"
SETUP = winevm.INSTALL + "/bin/brisande-wine-setup"
REGISTERED = ["http\\shell\\open\\command", "https\\shell\\open\\command", "ftp\\shell\\open\\command",
              "mailto\\shell\\open\\command", "htmlfile\\shell\\open\\command",
              ".htm", ".html", ".shtml", ".xhtml"]
OURS = '"%s" "%%1"' % WEBWRAP
WINE_BROWSER = '"C:\\windows\\system32\\winebrowser.exe" "%1"'

# Records its arguments into /job/rec (a folder: count, then 1, 2, ...),
# all at once by a rename; serves as hostopen and as xdg-open.
RECORDER = r"""#!/bin/sh
rm -rf /job/rec.tmp
mkdir /job/rec.tmp || exit 1
echo $# >/job/rec.tmp/count
i=1
for a; do
    printf '%s' "$a" >/job/rec.tmp/$i
    i=$((i + 1))
done
mv /job/rec.tmp /job/rec
"""


def url_path_quote(path):
    return urllib.parse.quote(path, safe="/:@!$&'()*+,;=")


def read_table(path):
    files, cases = [], []
    with open(path, "rb") as f:
        for raw in f.read().decode("utf-8").splitlines():
            fields = raw.split("\t")
            if fields[0] == "file":
                files.append(fields[1])
            elif fields[0] == "case":
                if len(fields) != 6:
                    raise vm.VMError("malformed table line: %r" % raw)
                cases.append(fields[1:])
    return files, cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--client", required=True, help="the i686 Win32 test client")
    ap.add_argument("--shellopen", required=True, help="the i686 program that opens through the shell")
    ap.add_argument("--cases", default=os.path.join(ROOT, "webwrap", "tests", "handoff_cases.tsv"))
    ap.add_argument("--shell-cases", default=os.path.join(ROOT, "webwrap", "tests", "shellexecute_cases.tsv"))
    args = ap.parse_args()
    return winevm.once_more_on_panic(lambda: boot(args))


def boot(args):
    install, home = winevm.suite_paths(args.state, args.images)
    files, cases = read_table(args.cases)
    c = vm.Checker()

    g = winevm.Guest(args.cache, os.path.join(args.state, "webwrap"), home, install)
    with open(args.client, "rb") as f:
        g.write("client.exe", f.read())
    with open(args.shellopen, "rb") as f:
        g.write("shellopen.exe", f.read())
    shell_files, shell_cases = read_table(args.shell_cases)
    for name in shell_files:
        g.write("shelldocs/" + name, "<p>test</p>\n")
    with open(os.path.join(winevm.HERE, "guest-lib.sh")) as f:
        g.write("lib.sh", f.read())
    g.write("bin/hostopen", RECORDER, 0o755)
    g.write("xbin/xdg-open", RECORDER, 0o755)
    for name in files:
        g.write("docs/" + name, "<p>test</p>\n")
    rec = os.path.join(g.job, "rec")

    def run(command, timeout=60):
        if isinstance(command, str):
            command = command.encode()
        return g.run(b". /job/lib.sh\n" + command, timeout=timeout)

    def webwrap(tail, program=None, env=b""):
        """Runs webwrap with exactly this command line (bytes) and waits up
        to 10 s for the recorder; returns webwrap's status (None when the
        client failed), what was recorded ([] for nothing) and the Reply."""
        n = webwrap.n
        webwrap.n += 1
        line = (program if program is not None else b'"' + WEBWRAP.encode() + b'"') + b" " + tail
        g.write("cmdline/%d" % n, line)
        r = run(b"rm -rf /job/rec /job/rec.tmp; out=$(" + env + b" wclient run " + quote(WEBWRAP.encode()) +
                b" 'Z:\\job\\cmdline\\%d'); echo \"$out\"; [ \"$out\" = exit=0 ] || exit 0; "
                b"i=0; while [ ! -d /job/rec ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done" % n)
        status = int(r.text[5:]) if r.text.startswith("exit=") else None
        got = []
        if os.path.isdir(rec):
            with open(os.path.join(rec, "count")) as f:
                count = int(f.read())
            for i in range(1, count + 1):
                with open(os.path.join(rec, str(i)), "rb") as f:
                    got.append(f.read())
        return status, got, r
    webwrap.n = 0

    def check_opens(name, url, opens, host_dir=HOST_DIR, made_dir=MADE_DIR):
        """The percent-decoded path of the URL is the host path of the file,
        and names the very file made."""
        parts = urllib.parse.urlsplit(url.decode("utf-8", "replace"))
        want = (host_dir + "/" + opens).encode()
        if parts.scheme != "file" or parts.netloc != "localhost" or not parts.path.isascii():
            c.check(False, "%s: a file://localhost URL in ASCII" % name, url)
            return
        path = urllib.parse.unquote_to_bytes(parts.path)
        if not c.equal(path, want, "%s: the URL's path" % name):
            return
        r = run(b"stat -L -c %d:%i -- " + quote(path) + b" " + quote((made_dir + "/" + opens).encode()))
        lines = r.text.splitlines()
        c.check(r.rc == 0 and len(lines) == 2 and lines[0] == lines[1],
                "%s: the URL names the file made" % name, r)

    with g:
        r = run("mkdir -p %s && cp -a /job/docs/. %s/ && hold_session" % (MADE_DIR, MADE_DIR), timeout=240)
        if not c.equal(r.rc, 0, "the test files and the session holder", r):
            return c.finish()

        # The short names Wine gives the test files: long name -> short name.
        r = run("wclient names %s" % quote(TEST_DIR + "\\*"))
        c.equal(r.rc, 0, "the test folder's names", r)
        short = {}
        for entry in r.out.decode("utf-8", "replace").splitlines():
            s, _, long = entry.partition("\t")
            if s:
                short[long] = s

        dir_url = "file://localhost" + url_path_quote(HOST_DIR)
        # The recording hostopen, then the install's hostopen with a recording
        # xdg-open, which gets "file:///" for "file://localhost/". The host
        # paths are checked the first time round.
        def as_given(want):
            return want

        def as_hostopen_hands_it(want):
            local = b"file://localhost/"
            return b"file:///" + want[len(local):] if want[:len(local)].lower() == local else want

        modes = [("recording hostopen", b"WINEPATH=/job/bin", "hostopen", as_given, True),
                 ("i386 hostopen", b"PATH=/job/xbin:/usr/bin WINEPATH='/opt/brisande/bin;/job/xbin'",
                  "xdg-open", as_hostopen_hands_it, False)]
        for mode, env, recorder, handed, paths in modes:
            count = 0
            for name, program, tail, want, opens in cases:
                label = "%s: %s" % (mode, name)
                missing = False
                while "{8.3:" in tail:
                    start = tail.index("{8.3:")
                    end = tail.index("}", start)
                    long = tail[start + 5:end]
                    if long not in short:
                        c.check(False, "%s: Wine gives [%s] a short name" % (label, long))
                        missing = True
                        break
                    tail = tail[:start] + short[long] + tail[end + 1:]
                if missing:
                    continue
                try:
                    ansi = tail.encode("cp1252")
                except UnicodeEncodeError:
                    c.check(False, "%s: the tail is in the ANSI code page" % label, tail)
                    continue
                want = handed(want.replace("{dir}", dir_url).encode())
                status, got, r = webwrap(ansi, None if program == "-" else program.encode("cp1252"), env)
                count += 1
                if not c.equal(status, 0, "%s: webwrap exit" % label, r):
                    continue
                if c.equal(got, [want], "%s: what %s got" % (label, recorder), r) and paths and opens != "-":
                    check_opens(label, got[0], opens)
            print("%s: %d table cases run" % (mode, count))
            c.check(count > 0, "%s: cases in %s" % (mode, args.cases))

        # A host path that holds quotes, backslashes and blanks: the same
        # prefix reached through a symbolic link with such a name.
        odd = '/tmp/w/odd\\" "a\\\\b c'
        r = run("mkdir -p /tmp/w && ln -sfn %s/.wine %s" % (winevm.HOME, quote(odd)))
        c.equal(r.rc, 0, "the link with the odd name", r)
        odd_url = b"file://localhost/tmp/w/odd%5C%22%20%22a%5C%5Cb%20c/dosdevices/c:/webwrap-test/a.htm"
        status, got, r = webwrap(b"C:\\webwrap-test\\a.htm", None,
                                 b"WINEPATH=/job/bin WINEPREFIX=" + quote(odd.encode()))
        c.equal(status, 0, "host path with quotes and backslashes: webwrap exit", r)
        c.equal(got, [odd_url], "host path with quotes and backslashes: what hostopen got", r)

        # No hostopen to start: the start's error code, and nothing recorded.
        status, got, r = webwrap(b"http://example.com/", None, b"WINEPATH=/job/nothing-here")
        c.equal(status, 2, "no hostopen: webwrap exit", r)
        c.equal(got, [], "no hostopen: nothing ran", r)

        # The registry as Wine saves it when the session ends.
        def save_registry(name):
            r = run("release_session; timeout 60 wineserver -w && mkdir -p /job/reg && "
                    "cp ~/.wine/system.reg /job/reg/%s.system.reg && cp ~/.wine/user.reg /job/reg/%s.user.reg"
                    % (name, name), timeout=120)
            c.equal(r.rc, 0, "%s: the session ends and the registry is saved" % name, r)
            return (winereg.read_classes(os.path.join(g.job, "reg", name + ".system.reg")),
                    winereg.read_classes(os.path.join(g.job, "reg", name + ".user.reg")))

        def changes(before, after):
            return winereg.diff(before[0], after[0]) + ["user: " + x for x in winereg.diff(before[1], after[1])]

        def expect_values(saved, context, want):
            got = [winereg.default_value(saved[0], k) for k in REGISTERED]
            c.equal(got, want, "%s: the registered keys' values" % context)

        def expect_only_registered(before, after, context):
            other = [x for x in changes(before, after) if x.split(" ", 1)[1] not in REGISTERED
                     or x.startswith("user: ")]
            c.equal(other, [], "%s: no other key written" % context)

        def setup(*args):
            r = run("%s %s" % (SETUP, " ".join(args)), timeout=180)
            print("  brisande-wine-setup %s: %.2f s" % (" ".join(args), r.seconds))
            c.check(r.rc == 0 and not r.out and not r.err, "brisande-wine-setup %s: status 0, silent"
                    % " ".join(args), r)

        start = save_registry("start")
        setup()
        applied = save_registry("applied")
        expect_values(applied, "setup", [OURS] * 5 + ["htmlfile"] * 4)
        expect_only_registered(start, applied, "setup")
        print("setup wrote: " + " ".join(changes(start, applied)))
        setup()
        again = save_registry("again")
        c.equal(changes(applied, again), [], "setup again writes nothing")

        r = run("mkdir -p %s && cp -a /job/shelldocs/. %s/ && hold_session" % (SHELL_MADE_DIR, SHELL_MADE_DIR),
                timeout=240)
        c.equal(r.rc, 0, "the shell test files and the session holder", r)
        shell_dir_url = "file://localhost" + url_path_quote(SHELL_HOST_DIR)

        def shell_open(way, path, fails):
            """Opens the target in the job file at path the given way; waits
            up to 10 s for the recorder (0.5 s when nothing is to start).
            Returns the Reply, the program's last line and what was recorded."""
            r = run("rm -rf /job/rec /job/rec.tmp; WINEPATH=/job/bin timeout 60 wine /job/shellopen.exe %s "
                    "'Z:%s' | tr -d '\\r'; i=0; while [ ! -d /job/rec ] && [ $i -lt %d ]; do "
                    "sleep 0.1; i=$((i + 1)); done" % (way, path.replace("/", "\\"), 5 if fails else 100),
                    timeout=120)
            got = []
            if os.path.isdir(rec):
                with open(os.path.join(rec, "count")) as f:
                    n = int(f.read())
                for i in range(1, n + 1):
                    with open(os.path.join(rec, str(i)), "rb") as f:
                        got.append(f.read())
            return r, (r.text.splitlines()[-1] if r.text else ""), got

        def started(way, said):
            """Whether the shell started a program (ShellExecuteExA: and it
            ended with 0)."""
            return {"ShellExecuteA": said.startswith("result=") and said[7:].isdigit() and int(said[7:]) > 32,
                    "ShellExecuteExA": said == "ok=1 error=0 exit=0",
                    "start": said == "exit=0"}[way]
        count = 0
        for name, ways, target, want, opens in shell_cases:
            try:
                ansi = target.encode("cp1252")
            except UnicodeEncodeError:
                c.check(False, "%s: the target is in the ANSI code page" % name, target)
                continue
            fails = want.startswith("!")
            want = want.replace("{dir}", shell_dir_url).encode()
            for way in ways.split(","):
                label = "%s, %s" % (name, way)
                path = g.write("targets/%d" % count, ansi)
                count += 1
                r, said, got = shell_open(way, path, fails)
                # Now and then Wine fails to start a process at all
                # (ShellExecuteExA: 1359, an internal error, whatever the
                # program): such a case runs once more, and says so.
                if not fails and not started(way, said):
                    print("  note: %s: [%s]; once more" % (label, said))
                    r, said, got = shell_open(way, path, fails)
                if fails:
                    error = want[1:].decode()
                    ok = {"ShellExecuteA": said == "result=" + error,
                          "ShellExecuteExA": said == "ok=0 error=" + error,
                          "start": said.startswith("exit=") and said != "exit=0"}[way]
                    c.check(ok, "%s: the shell fails with %s" % (label, error), r)
                    c.equal(got, [], "%s: nothing started" % label, r)
                    print("  %s [%s]: %s, nothing started" % (way, target, said))
                    continue
                c.check(started(way, said), "%s: the shell starts webwrap, which ends with 0" % label, r)
                print("  %s [%s]: %s, hostopen got %r" % (way, target, said, got))
                if c.equal(got, [want], "%s: what hostopen got" % label, r) and opens != "-":
                    check_opens(label, got[0], opens, SHELL_HOST_DIR, SHELL_MADE_DIR)
        print("ShellExecute: %d cases run" % count)
        c.check(count > 0, "cases in %s" % args.shell_cases)

        setup("--remove")
        removed = save_registry("removed")
        expect_values(removed, "--remove", [WINE_BROWSER] * 5 + ["htmlfile", "htmlfile", None, "xhtmlfile"])
        expect_only_registered(again, removed, "--remove")
        print("--remove wrote: " + " ".join(changes(again, removed)))
    print("boot: %.1f s" % g.elapsed)
    return c.finish()


if __name__ == "__main__":
    vm.main_wrapper(main)
