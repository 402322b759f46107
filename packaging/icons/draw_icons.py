#!/usr/bin/env python3
"""Draws the Sorvel Agent icon (a purple tile with a broadcast mark) at the packaged sizes.

Run from this folder: python3 draw_icons.py. Writes 32x32.png, 128x128.png, 128x128@2x.png, and
sorvel-agent.ico for the Windows build (PNG entries, which Windows reads since Vista).
Pure Python (zlib), 4x4 supersampling for smooth edges.
"""
import math
import struct
import zlib

TOP = (0x7C, 0x3A, 0xED)      # violet
BOTTOM = (0x1A, 0x05, 0x33)   # the page header's deep purple
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x10, 0xE0, 0x8B)    # the page's "all connected" green


def rounded_square(x, y, r):
    # signed distance to a square [-1,1]^2 with corner radius r (negative inside)
    qx, qy = abs(x) - (1 - r), abs(y) - (1 - r)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - r


def sample(x, y):
    """Colour (r, g, b, a) at x, y in [-1, 1]."""
    if rounded_square(x, y, 0.42) > 0:
        return (0, 0, 0, 0)
    t = (y + 1) / 2 * 0.8 + (x + 1) / 2 * 0.2
    col = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))
    cx, cy = x + 0.08, y - 0.08
    d = math.hypot(cx, cy)
    angle = math.degrees(math.atan2(-cy, cx))
    if d < 0.2:
        return (*GREEN, 255)
    # two broadcast arcs opening to the upper right
    for radius in (0.38, 0.58):
        if abs(d - radius) < 0.065 and -10 < angle < 100:
            return (*WHITE, 255)
    return (*col, 255)


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = ((px + (sx + 0.5) / ss) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / ss) / size) * 2 - 1
                    r, g, b, a = sample(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(a)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(size, render(size)) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        side = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
    with open(name, "wb") as f:
        f.write(png(size, render(size)))
with open("sorvel-agent.ico", "wb") as f:
    f.write(ico((16, 20, 24, 32, 40, 48, 64, 256)))
