#!/usr/bin/env python3
"""Compares a painted PNG with a decoded view stretched onto it by nearest sampling.

Usage: host_png_stretch_compare.py PAINTED.png VIEW.png

The view (W x H) is stretched onto the painted picture's size (w x h) as the
stretching blitter does with colour-on-colour (the stand-in's rule, that of the
Windows graphics device interface): enlarging, destination index i shows source
ceil((i + 1/2) s / d) - 1; shrinking, column round((i + 1) s / d) - 1 and row
round(i s / d), halves rounded up. Exits 0 when every pixel is equal, else 1 with
the count and the first difference.
"""
import struct
import sys
import zlib


def read_png(path):
    """8-bit grey or RGB, non-interlaced: (width, height, channels, rows of bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3}.get(colour)
    if depth != 8 or channels is None or interlace:
        sys.exit(f"{path}: only 8-bit grey or RGB non-interlaced PNGs are read here")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def nearest_source(i, s, d, column):
    """Source index shown at destination index i of a stretch of s pixels onto d."""
    if s == d:
        return i
    if s < d:
        return ((2 * i + 1) * s - 1) // (2 * d)
    return ((i + 1) * 2 * s + d) // (2 * d) - 1 if column else (i * 2 * s + d) // (2 * d)


def main():
    pw, ph, pc, painted = read_png(sys.argv[1])
    vw, vh, vc, view = read_png(sys.argv[2])
    differences, first = 0, None
    for j in range(ph):
        source = view[nearest_source(j, vh, ph, False)]
        target = painted[j]
        for i in range(pw):
            x = nearest_source(i, vw, pw, True)
            s = source[x * vc:x * vc + vc]
            if vc == 1:
                s = s * 3
            t = target[i * pc:i * pc + pc]
            if pc == 1:
                t = t * 3
            if s != t:
                differences += 1
                if first is None:
                    first = f"pixel ({i}, {j}): view {list(s)}, painted {list(t)}"
    if differences:
        print(f"{differences} of {pw * ph} pixels differ; first: {first}")
        return 1
    print(f"{pw} x {ph} painted pixels equal the {vw} x {vh} view stretched by nearest sampling")
    return 0


if __name__ == "__main__":
    sys.exit(main())
