#!/usr/bin/env python3
"""Packs directory trees into one uncompressed initramfs archive (cpio "newc" format).

    mkcpio.py OUT DIR [DIR...]

Every entry is owned by root; later trees add to or replace entries of earlier ones.
The kernel also accepts several such archives back to back, which is how a test adds
its own files to the cached base archive.
"""
import os
import stat
import sys


def header(ino, mode, nlink, size, name):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0"


def pad(n):
    return b"\0" * ((4 - n % 4) % 4)


def pack(out, roots):
    entries = {}
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(dirnames + filenames):
                full = os.path.join(dirpath, name)
                entries[os.path.relpath(full, root)] = full
    ino = 1
    with open(out, "wb") as f:
        for rel in sorted(entries):
            full = entries[rel]
            st = os.lstat(full)
            name = rel.encode()
            if stat.S_ISLNK(st.st_mode):
                data = os.readlink(full).encode()
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as src:
                    data = src.read()
            else:
                data = b""
            nlink = 2 if stat.S_ISDIR(st.st_mode) else 1
            h = header(ino, st.st_mode, nlink, len(data), name)
            f.write(h + pad(len(h)) + data + pad(len(data)))
            ino += 1
        trailer = header(0, 0, 1, 0, b"TRAILER!!!")
        f.write(trailer + pad(len(trailer)))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: mkcpio.py OUT DIR [DIR...]")
    pack(sys.argv[1], sys.argv[2:])
