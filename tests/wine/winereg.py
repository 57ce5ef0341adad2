#!/usr/bin/env python3
"""Reads the classes of a Wine prefix from its saved registry file, so that
a test can tell which keys a command touched: Wine writes each key with the
time it was last written, and saves the file when its session ends.

    winereg.py diff BEFORE AFTER     one line per key of HKEY_CLASSES_ROOT
                                     that differs: added, removed, changed
                                     (its values) or touched (its time only)
    winereg.py value FILE KEY...     the default value of each key, one a
                                     line ("-" for none)

FILE is a prefix's system.reg (HKEY_LOCAL_MACHINE), whose Software\\Classes
is HKEY_CLASSES_ROOT as Wine keeps it. Key names compare without case."""

import re
import sys

CLASSES = "software\\classes\\"


def unescape(text):
    """A key name or string as the file writes it: backslash escapes."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t", "0": "\0"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def read_classes(path):
    """{key below HKEY_CLASSES_ROOT, lower case: (time, [value lines])}."""
    keys, key = {}, None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^\[(.*)\] (\d+)$", line)
            if m:
                name = unescape(m.group(1)).lower()
                key = name[len(CLASSES):] if name.startswith(CLASSES) else None
                if key is not None:
                    keys[key] = (m.group(2), [])
            elif key is not None and line and not line.startswith("#time="):
                keys[key][1].append(line)
    return keys


def diff(before, after):
    lines = []
    for k in sorted(set(before) | set(after)):
        if k not in after:
            lines.append("removed " + k)
        elif k not in before:
            lines.append("added " + k)
        elif before[k][1] != after[k][1]:
            lines.append("changed " + k)
        elif before[k][0] != after[k][0]:
            lines.append("touched " + k)
    return lines


def default_value(keys, key):
    """The default string value of a key, or None."""
    for line in keys.get(key.lower(), (None, []))[1]:
        if line.startswith('@="') and line.endswith('"'):
            return unescape(line[3:-1])
        if line.startswith("@=str(2):\"") and line.endswith('"'):
            return unescape(line[10:-1])
    return None


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "diff":
        for line in diff(read_classes(sys.argv[2]), read_classes(sys.argv[3])):
            print(line)
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "value":
        keys = read_classes(sys.argv[2])
        for k in sys.argv[3:]:
            v = default_value(keys, k)
            print("-" if v is None else v)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
