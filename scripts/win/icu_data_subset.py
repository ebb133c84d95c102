#!/usr/bin/env python3
"""Writes an ICU common data archive holding only the named items of another.

    icu_data_subset.py IN.dat OUT.dat ITEM...     (e.g. unames.icu)

The archive (ICU's "CmnD" format): a data header, then a table of contents
(an entry count, then a name offset and a data offset per entry, both from
the table's start), the names, and each item's data, 16-byte aligned. The
Windows build links the board's few data items instead of ICU's 30 MB.
"""
import struct
import sys


def main():
    src, dst, keep = sys.argv[1], sys.argv[2], sys.argv[3:]
    data = open(src, "rb").read()
    header_size = struct.unpack_from("<H", data, 0)[0]
    if data[2:4] != b"\xda\x27" or b"CmnD" not in data[:32]:
        sys.exit("icu_data_subset: %s is not an ICU common data archive" % src)
    toc = header_size
    count = struct.unpack_from("<I", data, toc)[0]
    entries = []
    for i in range(count):
        name_off, data_off = struct.unpack_from("<II", data, toc + 4 + 8 * i)
        end = data.index(b"\0", toc + name_off)
        entries.append((data[toc + name_off:end].decode(), data_off))
    starts = sorted(off for _, off in entries) + [len(data) - toc]
    items = {}
    for name, off in entries:
        item = name.split("/", 1)[-1]
        if item in keep:
            nxt = starts[starts.index(off) + 1]
            items[name] = data[toc + off:toc + nxt]
    missing = [k for k in keep if not any(n.endswith("/" + k) for n in items)]
    if missing:
        sys.exit("icu_data_subset: not in %s: %s" % (src, " ".join(missing)))

    names = sorted(items)  # ICU looks entries up by binary search
    table = 4 + 8 * len(names)
    name_bytes = b""
    name_offs = []
    for n in names:
        name_offs.append(table + len(name_bytes))
        name_bytes += n.encode() + b"\0"
    pos = table + len(name_bytes)
    body = b""
    data_offs = []
    for n in names:
        pad = (-(pos + len(body))) % 16
        body += b"\0" * pad
        data_offs.append(pos + len(body))
        body += items[n]
    out = struct.pack("<I", len(names))
    for no, do in zip(name_offs, data_offs):
        out += struct.pack("<II", no, do)
    out += name_bytes + body
    with open(dst, "wb") as f:
        f.write(data[:header_size] + out)


if __name__ == "__main__":
    main()
