"""Builds ISO 9660 images for the VM tests with the real mastering tools, and
reads or patches their directory records for what those tools never write."""

import os
import shutil
import subprocess

from vm import Skip


def make_tree(root, files):
    """files: {relative path: content}; a path ending in "/" is a directory."""
    for rel, content in files.items():
        p = os.path.join(root, rel)
        if rel.endswith("/"):
            os.makedirs(p, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)


def tree_in(folder, name, files):
    """make_tree under folder/name; returns its path."""
    root = os.path.join(folder, name)
    make_tree(root, files)
    return root


def tool(name):
    path = shutil.which(name)
    if not path:
        raise Skip("%s is not installed" % name)
    return path


def xorriso(out, tree, *opts):
    """xorriso in its mkisofs emulation: opts such as -R, -J."""
    subprocess.run([tool("xorriso"), "-as", "mkisofs", "-quiet", "-o", out] + list(opts) + [tree],
                   check=True, capture_output=True)
    return out


def genisoimage(out, tree, *opts):
    subprocess.run([tool("genisoimage"), "-quiet", "-o", out] + list(opts) + [tree],
                   check=True, capture_output=True)
    return out


SECTOR = 2048


def _roots(img, sbsector=0):
    """[(tree name, root extent, root size, joliet)] from the volume
    descriptors of the session at sbsector: the primary tree and every
    supplementary one."""
    out = []
    sector = sbsector + 16
    while True:
        img.seek(sector * SECTOR)
        vd = img.read(SECTOR)
        if len(vd) < SECTOR or vd[1:6] != b"CD001":
            break
        kind = vd[0]
        if kind == 255:
            break
        if kind in (1, 2):
            rec = vd[156:156 + 34]
            joliet = kind == 2 and vd[88:90] == b"%/" and vd[90:91] in (b"@", b"C", b"E")
            out.append(("joliet" if joliet else ("primary" if kind == 1 else "supplementary"),
                        int.from_bytes(rec[2:6], "little"),
                        int.from_bytes(rec[10:14], "little"), joliet))
        sector += 1
    return out


def records(path, sbsector=0):
    """Every directory record of every tree of the session at sbsector:
    dicts with tree, dir (the parent's decoded path), name (decoded
    identifier, version kept; a lone surrogate kept as one), flags, offset
    of the flags byte in the image, and the extent and size of the entry's
    data."""
    out = []
    with open(path, "rb") as img:
        for tree, extent, size, joliet in _roots(img, sbsector):
            todo = [(extent, size, "")]
            seen = set()
            while todo:
                ext, sz, parent = todo.pop()
                if ext in seen:
                    continue
                seen.add(ext)
                img.seek(ext * SECTOR)
                data = img.read(sz)
                pos = 0
                while pos < len(data):
                    n = data[pos]
                    if n == 0:
                        pos = (pos // SECTOR + 1) * SECTOR
                        continue
                    rec = data[pos:pos + n]
                    ident = rec[33:33 + rec[32]]
                    if ident not in (b"\0", b"\1"):
                        name = (ident.decode("utf-16-be", "surrogatepass") if joliet
                                else ident.decode("latin-1"))
                        flags = rec[25]
                        out.append({"tree": tree, "dir": parent, "name": name, "flags": flags,
                                    "flag_offset": ext * SECTOR + pos + 25,
                                    "extent": int.from_bytes(rec[2:6], "little"),
                                    "size": int.from_bytes(rec[10:14], "little")})
                        if flags & 2:
                            todo.append((int.from_bytes(rec[2:6], "little"),
                                         int.from_bytes(rec[10:14], "little"),
                                         parent + name + "/"))
                    pos += n
    return out


def set_flags(path, match, add, sbsector=0):
    """ORs add into the flags of every record of the session at sbsector
    for which match(record) is true; returns how many were changed. Used
    for what the mastering tools will not write, such as the
    associated-file flag."""
    hits = [r for r in records(path, sbsector) if match(r)]
    with open(path, "r+b") as img:
        for r in hits:
            img.seek(r["flag_offset"])
            img.write(bytes([r["flags"] | add]))
    return len(hits)


def rename_record(path, match, new_ident):
    """Overwrites a record's identifier in place with one of the same byte
    length (for versions such as ";2" that the tools never write)."""
    hits = [r for r in records(path) if match(r)]
    with open(path, "r+b") as img:
        for r in hits:
            start = r["flag_offset"] - 25 + 33
            img.seek(start - 1)
            n = img.read(1)[0]
            if n != len(new_ident):
                raise ValueError("identifier length differs")
            img.seek(start)
            img.write(new_ident)
    return len(hits)


def patch_joliet_name(path, old, new):
    """Overwrites the Joliet identifier `old` (a str, written by a mastering
    tool) with the UTF-16 big-endian bytes `new` of the same length: names
    the tools refuse (outside the BMP, lone surrogates, NUL, slash) or that
    the host's file system cannot hold (over 255 bytes)."""
    old = old.encode("utf-16-be")
    if len(new) != len(old):
        raise ValueError("identifier length differs")
    with open(path, "r+b") as img:
        data = img.read()
        hits = [r for r in records(path)
                if r["tree"] == "joliet" and r["name"].encode("utf-16-be", "surrogatepass") == old]
        if len(hits) != 1:
            raise ValueError("%d Joliet records named %r" % (len(hits), old))
        start = hits[0]["flag_offset"] - 25 + 33
        assert data[start:start + len(old)] == old
        img.seek(start)
        img.write(new)


def grow(previous, out, sbsector, *ops):
    """A session written after the last one of `previous` (which starts at
    block sbsector), by xorriso's -grow_blindly as it would be burnt onto a
    multi-session disc: `out` is `previous` with the new session appended
    at the block where `previous` ends. ops are xorriso commands (-rm PATH
    --, -mv A B --, -map HOST ISO). Returns the new session's start."""
    start = os.path.getsize(previous) // SECTOR
    part = out + ".part"
    r = subprocess.run([tool("xorriso"), "-return_with", "FAILURE", "32", "-indev", "stdio:" + previous,
                        "-load", "sbsector", str(sbsector), "-outdev", "stdio:" + part,
                        "-grow_blindly", str(start), "-joliet", "on", "-rockridge", "on"] + list(ops)
                       + ["-commit"], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("xorriso -grow_blindly failed: " + r.stderr[-2000:])
    with open(out, "wb") as o:
        for p in (previous, part):
            with open(p, "rb") as f:
                shutil.copyfileobj(f, o)
    os.unlink(part)
    return start

