"""Builds ISO 9660 images for the VM tests with the real mastering tools."""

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
