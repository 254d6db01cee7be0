#!/usr/bin/env python3
"""Writes small seed inputs for the fuzz targets: OUT/zip (archives of every
shape the project handles) and OUT/records (change-record batches)."""
import io
import os
import struct
import sys
import zipfile

out = sys.argv[1]
os.makedirs(os.path.join(out, "zip"), exist_ok=True)
os.makedirs(os.path.join(out, "records"), exist_ok=True)


def archive(name, build, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        build(z)
    with open(os.path.join(out, "zip", name), "wb") as f:
        f.write(buf.getvalue())


def tree(z):
    z.writestr("docs/", "")
    z.writestr("docs/a.txt", "alpha " * 50)
    z.writestr("docs/sub/b.txt", "beta")
    z.writestr("c.txt", "")


def link(z):
    info = zipfile.ZipInfo("link")
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, "../outside")
    z.writestr("link/through.txt", "x")


def hostile_names(z):
    for name in ["/abs.txt", "../../up.txt", "..\\win.txt", "a/../../b.txt", "new\nline", ".brackenfold-staging-x/y"]:
        z.writestr(name, "n")


def collide(z):
    z.writestr("x/a.txt", "from x")
    z.writestr("y/a.txt", "from y")
    z.writestr("a.txt/", "")


archive("tree-deflated.zip", tree)
archive("tree-stored.zip", tree, zipfile.ZIP_STORED)
archive("tree-bzip2.zip", tree, zipfile.ZIP_BZIP2)
archive("link-then-through.zip", link)
archive("hostile-names.zip", hostile_names)
archive("collide.zip", collide)
archive("empty.zip", lambda z: None)
with zipfile.ZipFile(os.path.join(out, "zip", "zip64.zip"), "w") as z:
    with z.open("big.txt", "w", force_zip64=True) as f:
        f.write(b"zip64 " * 100)


def batch(records):
    data = b""
    for i, (action, name) in enumerate(records):
        wide = name.encode("utf-16-le", "surrogateescape")
        size = (12 + len(wide) + 3) & ~3
        nxt = size if i + 1 < len(records) else 0
        data += struct.pack("<III", nxt, action, len(wide)) + wide + b"\0" * (size - 12 - len(wide))
    return data


batches = {
    "added.bin": [(1, "a.zip")],
    "three.bin": [(1, "a.zip"), (3, "sub/b.zip"), (2, "c.zip")],
    "rename.bin": [(4, "old.zip"), (5, "new.zip")],
    "unicode.bin": [(1, "f\u00f6\u00f6/\U0001f600.zip")],
}
for name, records in batches.items():
    with open(os.path.join(out, "records", name), "wb") as f:
        f.write(batch(records))
