#!/usr/bin/env python3
"""webwrap's Unicode table (unicode_cases.tsv) for both Wine suites: which
files to make, the batch that the Unicode test program (shellopenw) runs in
one start, and the verdict on what it printed. The suites differ only in
where Wine runs and where the files are; each hands the verdict a way to
ask whether two host paths name one file.

As a command, for the shell harness of the host suite (HOST_DIR: the host
path of C:\\unicode-test):
  unicode_table.py files TABLE HOST_DIR              the files to make, NUL-separated
  unicode_table.py batch TABLE RUN WEBWRAP HOST_DIR OUT
                                                     the batch of one run (a code page, or C)
  unicode_table.py check TABLE RUN OUTPUT HOST_DIR MADE_DIR ACP
                                                     judges the output; exit 1 on a failure
Names at the edge of the host's PATH_MAX are checked too (path_max_files):
their lengths depend on where the test folder lies, so they are made here
rather than written in the table."""

import os
import re
import sys
import urllib.parse

# The host's PATH_MAX, terminator included.
PATH_MAX = 4096

ANSI_WAYS = ("ShellExecuteA", "ShellExecuteExA", "rundll32")


def read(path):
    """The table's files (host names, "/" between folders) and cases, each
    a dict of name, runs, ways, target, want, opens."""
    files, cases = [], []
    with open(path, "rb") as f:
        for number, raw in enumerate(f.read().decode("utf-8").splitlines(), 1):
            fields = raw.split("\t")
            if fields[0] == "file":
                files.append(fields[1])
            elif fields[0] == "case":
                if len(fields) != 7:
                    raise ValueError("%s:%d: a case has 7 fields: %r" % (path, number, raw))
                cases.append(dict(zip(("name", "runs", "ways", "target", "want", "opens"), fields[1:])))
    return files, cases


def expand(text):
    """The table's text with each {U+XXXX} as that UTF-16 unit: a lone
    surrogate too, which no UTF-8 file can hold."""
    return re.sub(r"\{U\+([0-9A-Fa-f]{4})\}", lambda m: chr(int(m.group(1), 16)), text)


def url_path_quote(path):
    """A host path as webwrap writes it in a file URL."""
    return urllib.parse.quote(path, safe="/:@!$&'()*+,;=")


def path_max_files(host_dir):
    """Four files at the edge of PATH_MAX: host paths of 4095 bytes (the
    longest the host takes) and of 4096, each with an ASCII name and with a
    name that ends in a Japanese letter. Returns (relative name, Windows
    name, host path length) for each, in that order."""
    prefix = len(host_dir.encode()) + 1
    # Folders of at most 200 bytes, and 240 bytes left for the name.
    total = PATH_MAX - 1 - prefix - len("pm/") - 240
    count = -(-total // 201)
    sizes = [total // count - 1 + (1 if i < total % count else 0) for i in range(count)]
    base = "/".join(["pm"] + ["d" * n for n in sizes]) + "/"
    names = ["a" * 236 + ".htm", "a" * 237 + ".htm", "a" * 233 + "\u8aac.htm", "a" * 234 + "\u8aac.htm"]
    return [(base + n, "C:\\unicode-test\\" + (base + n).replace("/", "\\"), prefix + len((base + n).encode()))
            for n in names]


def path_max_cases(host_dir):
    """The cases of the files of path_max_files, in the 1252 run: 4095
    bytes convert; at 4096 an ASCII name goes on as given and a Japanese
    one is refused."""
    (a, wa, la), (b, wb, lb), (j, wj, lj), (k, wk, lk) = path_max_files(host_dir)
    assert (la, lb, lj, lk) == (PATH_MAX - 1, PATH_MAX, PATH_MAX - 1, PATH_MAX), (la, lb, lj, lk)
    return [
        dict(name="host path of 4095 bytes, ASCII", runs="1252", ways="run", target=wa,
             want="{dir}/" + url_path_quote(a), opens=a),
        dict(name="host path of 4096 bytes, ASCII: as given", runs="1252", ways="run", target=wb, want=wb,
             opens="-"),
        dict(name="host path of 4095 bytes, Japanese", runs="1252", ways="run", target=wj,
             want="{dir}/" + url_path_quote(j), opens=j),
        dict(name="host path of 4096 bytes, Japanese: refused", runs="1252", ways="run", target=wk, want="=2",
             opens="-"),
    ]


def entries(cases, run):
    """The (case, way) pairs of one run (a code page, or C), in batch order:
    the cases marked with the run's name, and those marked cp in every code
    page."""
    return [(c, way) for c in cases if c["runs"] == run or (c["runs"] == "cp" and run != "C")
            for way in c["ways"].split(",")]


def batch(pairs, webwrap):
    """The batch for shellopenw (UTF-16LE, lone surrogates as they are):
    a "run" way starts webwrap with its quoted Windows path and the target."""
    lines = []
    for case, way in pairs:
        expect = "0" if case["want"][:1] in ("!", "=") else "1"
        target = expand(case["target"])
        if way == "run":
            lines.append("\t".join(("run", expect, '"%s" %s' % (webwrap, target), webwrap)))
        else:
            lines.append("\t".join((way, expect, target)))
    return "\n".join(lines).encode("utf-16-le", "surrogatepass")


def decode_record(text):
    """shellopenw's record field: None for nothing, else the arguments."""
    if text == "-":
        return None
    fields = text.split(" ")
    return [bytes.fromhex(x) if x != "?" else b"?" for x in fields[1:]] if fields[0].isdigit() else [b"?"]


def success(way, said):
    """Whether the caller says it started its program and that it ended with 0."""
    if way in ("ShellExecuteW", "ShellExecuteA"):
        return said.startswith("result=") and said[7:].isdigit() and int(said[7:]) > 32
    if way in ("ShellExecuteExW", "ShellExecuteExA"):
        return said == "ok=1 error=0 exit=0"
    return said == "exit=0"


def judge(pairs, output, host_dir, made_dir, acp, samefile):
    """Judges shellopenw's output for the pairs of one run. samefile takes
    a list of (host path, made path) pairs and answers a list of bools.
    Returns (failures, lines to print)."""
    failures, notes, opened = [], [], []
    lines = output.decode("utf-8", "replace").replace("\r", "").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != "acp=%s" % acp:
        failures.append("the code page: [%s], want acp=%s" % (lines[0] if lines else "", acp))
    results = lines[1:]
    if len(results) != len(pairs):
        failures.append("%d results for %d calls" % (len(results), len(pairs)))
    dir_url = "file://localhost" + url_path_quote(host_dir)
    skipped = 0
    for (case, way), line in zip(pairs, results):
        fields = line.split("\t")
        label = "%s, %s" % (case["name"], way)
        if len(fields) < 3:
            failures.append("%s: [%s]" % (label, line))
            continue
        said, record = fields[1], decode_record(fields[2])
        notes.append("%s: %s, hostopen got %s" % (label, said, "nothing" if record is None
                                                   else " ".join("[%s]" % a.decode("ascii", "replace") for a in record)))
        if len(fields) > 3:
            notes.append("note: %s: a start failed; it ran once more" % label)
        if said == "ansi=none":
            if way not in ANSI_WAYS:
                failures.append("%s: [%s]" % (label, line))
            skipped += 1
            continue
        want = case["want"]
        if want.startswith("!"):
            ok = {"ShellExecuteW": said == "result=" + want[1:], "ShellExecuteA": said == "result=" + want[1:],
                  "ShellExecuteExW": said == "ok=0 error=" + want[1:],
                  "ShellExecuteExA": said == "ok=0 error=" + want[1:]}.get(way, not success(way, said))
            if not ok or record is not None:
                failures.append("%s: [%s], record %r; want the shell to fail with %s and nothing started"
                                % (label, said, record, want[1:]))
            continue
        if want.startswith("="):
            code = want[1:]
            ok = {"run": said == "exit=" + code, "ShellExecuteExW": said == "ok=1 error=0 exit=" + code,
                  "ShellExecuteExA": said == "ok=1 error=0 exit=" + code}.get(way, success(way, said))
            if not ok or record is not None:
                failures.append("%s: [%s], record %r; want webwrap to end with %s and start nothing"
                                % (label, said, record, code))
            continue
        want_bytes = want.replace("{dir}", dir_url).encode("utf-8")
        if not success(way, said):
            failures.append("%s: the caller said [%s]" % (label, said))
        elif record != [want_bytes]:
            failures.append("%s: hostopen got %r, want %r" % (label, record, [want_bytes]))
        elif case["opens"] != "-":
            why = decoded_path(want_bytes, (host_dir + "/" + case["opens"]).encode())
            if why:
                failures.append("%s: %s" % (label, why))
            else:
                opened.append((label, (host_dir + "/" + case["opens"]).encode(),
                               (made_dir + "/" + case["opens"]).encode()))
    if opened:
        for (label, _, _), same in zip(opened, samefile([(p, m) for _, p, m in opened])):
            if not same:
                failures.append("%s: the URL names another file than the one made" % label)
    notes.append("%d calls, %d skipped: the ANSI code page cannot hold the target" % (len(pairs), skipped))
    return failures, notes


def decoded_path(url, want):
    """Why the URL's percent-decoded path is not exactly the host path, or ""."""
    parts = urllib.parse.urlsplit(url.decode("ascii", "replace"))
    if parts.scheme != "file" or parts.netloc != "localhost":
        return "not a file://localhost URL"
    path = urllib.parse.unquote_to_bytes(parts.path)
    return "" if path == want else "decodes to %r, want %r" % (path, want)


def load(table, host_dir):
    """The table's files and cases, and those at the edge of PATH_MAX."""
    files, cases = read(table)
    return files + [rel for rel, _, _ in path_max_files(host_dir)], cases + path_max_cases(host_dir)


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "files" and len(argv) == 4:
        files, _ = load(argv[2], argv[3])
        sys.stdout.buffer.write(b"".join(f.encode() + b"\0" for f in files))
        return 0
    if command == "batch" and len(argv) == 7:
        _, cases = load(argv[2], argv[5])
        with open(argv[6], "wb") as f:
            f.write(batch(entries(cases, argv[3]), argv[4]))
        return 0
    if command == "check" and len(argv) == 8:
        _, cases = load(argv[2], argv[5])
        with open(argv[4], "rb") as f:
            output = f.read()
        failures, notes = judge(entries(cases, argv[3]), output, argv[5], argv[6], argv[7],
                                lambda pairs: [os.path.samefile(p, m) for p, m in pairs])
        for line in notes:
            print(line)
        for line in failures:
            print("FAIL: %s" % line)
        return 1 if failures else 0
    print(__doc__[__doc__.index("As a command"):], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
