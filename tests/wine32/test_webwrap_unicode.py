#!/usr/bin/env python3
"""webwrap.exe for i686, as the i386 install lays it out, in 32-bit Wine, in
one boot: the Unicode table of the 64-bit suite (webwrap/tests/unicode_cases.tsv,
judged by unicode_table.py). The installed brisande-wine-setup makes webwrap
the browser of the win32 prefix; the Unicode test program (shellopenw) opens
each run's URLs and files in one start, with a recording hostopen that Wine
starts through WINEPATH. The runs: the prefix under C.UTF-8 (code page 1252),
copies of it under ja_JP.UTF-8 (932) and ru_RU.UTF-8 (1251), from locales
built on the host by localedef into the job folder, and the prefix under the
C locale."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "webwrap", "tests"))
import winevm  # noqa: E402
import unicode_table  # noqa: E402
from winevm import vm  # noqa: E402

ROOT = winevm.ROOT
WEBWRAP = "Z:\\opt\\brisande\\lib\\brisande\\i386-windows\\webwrap.exe"
SETUP = winevm.INSTALL + "/bin/brisande-wine-setup"

# The runs: name, prefix, locale, and the ANSI code page Wine must take from
# it. The copies of the win32 prefix are made in the boot.
RUNS = [("1252", winevm.HOME + "/.wine", "LC_ALL=C.UTF-8", "1252"),
        ("932", winevm.HOME + "/.wine932", "LOCPATH=/tmp/locales LC_ALL=ja_JP.UTF-8", "932"),
        ("1251", winevm.HOME + "/.wine1251", "LOCPATH=/tmp/locales LC_ALL=ru_RU.UTF-8", "1251"),
        ("C", winevm.HOME + "/.wine", "LC_ALL=C", "1252")]
HOST_DIR = winevm.HOME + "/.wine/dosdevices/c:/unicode-test"
# How long the test program waits for a record: one that is due, and one
# that must not come (twice the host suite's: the emulated CPU is slower).
WAIT_MS, QUIET_MS = 10000, 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--client", required=True, help="the i686 Win32 test client")
    ap.add_argument("--shellopenw", required=True, help="the i686 Unicode program that opens through the shell")
    ap.add_argument("--cases", default=os.path.join(ROOT, "webwrap", "tests", "unicode_cases.tsv"))
    args = ap.parse_args()
    return winevm.once_more_on_panic(lambda: boot(args))


def boot(args):
    install, home = winevm.suite_paths(args.state, args.images)
    c = vm.Checker()

    g = winevm.Guest(args.cache, os.path.join(args.state, "webwrap_unicode"), home, install)
    with open(args.client, "rb") as f:
        g.write("client.exe", f.read())
    with open(args.shellopenw, "rb") as f:
        g.write("shellopenw.exe", f.read())
    with open(os.path.join(winevm.HERE, "guest-lib.sh")) as f:
        g.write("lib.sh", f.read())
    with open(os.path.join(ROOT, "webwrap", "tests", "record-hostopen.sh")) as f:
        g.write("bin/hostopen", f.read(), 0o755)
    # The recorder writes beside itself, as the player.
    os.chmod(os.path.join(g.job, "bin"), 0o777)
    out = subprocess.run(["bash", os.path.join(ROOT, "tests", "wine", "locales.sh"), os.path.join(g.job, "locales")],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise vm.VMError("the locales could not be made: %s" % out.stderr)
    # The longest names are too long for the job's folder on this side: the
    # guest makes the files.
    files, cases = unicode_table.load(args.cases, HOST_DIR)
    g.write("files", "".join(name + "\n" for name in files))
    for name, _, _, _ in RUNS:
        g.write("batch/" + name, unicode_table.batch(unicode_table.entries(cases, name), WEBWRAP))

    def run(command, timeout=120):
        r = g.run(". /job/lib.sh\n" + command, timeout=timeout)
        print("  [%.2f s] %s" % (r.seconds, command.splitlines()[0][:100]))
        return r

    def samefile(pairs):
        """Whether each host path names the same file as its made path,
        asked of the guest in one command."""
        g.write("same", b"".join(a + b"\t" + b + b"\n" for a, b in pairs))
        r = run("tab=$(printf '\\t'); while IFS=\"$tab\" read -r a b; do "
                "[ \"$(stat -L -c %d:%i -- \"$a\")\" = \"$(stat -L -c %d:%i -- \"$b\")\" ] && echo 1 || echo 0; "
                "done </job/same", timeout=300)
        answers = r.text.split()
        if len(answers) != len(pairs):
            c.check(False, "samefile: an answer for each pair", r)
        return [x == "1" for x in answers] + [False] * (len(pairs) - len(answers))

    with g:
        # The registration, the files, and the copies, made with the session
        # ended so that the copies hold the registration. The home image has
        # no room for two more prefixes: the copies share the prefix's files
        # by hard links, all but the registry's, which wineserver rewrites in
        # place (the new locale's settings among them); these runs write
        # nothing else of a prefix but new files.
        r = run("%s && timeout 60 wineserver -w && cp -a /job/locales /tmp/locales && "
                "mkdir -p ~/.wine/drive_c/unicode-test && cd ~/.wine/drive_c/unicode-test && "
                "while IFS= read -r f; do mkdir -p \"$(dirname \"$f\")\" && echo '<p>test</p>' >\"$f\" || exit 1; "
                "done </job/files && start=$(now) && for p in ~/.wine932 ~/.wine1251; do cp -al ~/.wine $p && "
                "for f in system.reg user.reg userdef.reg; do rm $p/$f && cp -p ~/.wine/$f $p/$f || exit 1; done; "
                "done && echo \"copies: $(since \"$start\") s\"" % SETUP, timeout=600)
        if not c.equal(r.rc, 0, "the registration, the files and the prefixes", r):
            return c.finish()
        print("  " + r.text)
        for name, prefix, locale, acp in RUNS:
            r = run("rm -rf /job/bin/rec /job/bin/rec.tmp; %s WINEPREFIX=%s WINEPATH=/job/bin timeout 1200 "
                    "wine /job/shellopenw.exe 'Z:\\job\\batch\\%s' 'Z:\\job\\bin\\rec' %d %d >/job/out.%s; "
                    "rc=$?; WINEPREFIX=%s timeout 60 wineserver -w; exit $rc"
                    % (locale, prefix, name, WAIT_MS, QUIET_MS, name, prefix), timeout=1500)
            pairs = unicode_table.entries(cases, name)
            print("run %s: %d calls in %.1f s" % (name, len(pairs), r.seconds))
            c.equal(r.rc, 0, "run %s: the test program" % name, r)
            with open(os.path.join(g.job, "out." + name), "rb") as f:
                output = f.read()
            failures, notes = unicode_table.judge(pairs, output, prefix + "/dosdevices/c:/unicode-test",
                                                  prefix + "/drive_c/unicode-test", acp, samefile)
            for line in notes:
                print("run %s: %s" % (name, line))
            for line in failures:
                c.check(False, "run %s: %s" % (name, line))
            c.check(not failures, "run %s: every case" % name)
    print("boot: %.1f s" % g.elapsed)
    return c.finish()


if __name__ == "__main__":
    vm.main_wrapper(main)
