#!/usr/bin/env python3
"""Writes the tray's five pictures, each at 22 and 44 pixels, into the folder named by argv[1].

The plain picture is a template: black with alpha, so the window shell can tint it for the theme. The
amber pictures and the second item's dot are full colour. "-unread" adds the quiet dot at the lower
right. Only the standard library: the pictures are drawn by supersampling simple shapes.
"""
import os
import struct
import sys
import zlib

AMBER = (0xF5, 0xA6, 0x23)
BLACK = (0, 0, 0)


def coverage(size, inside):
    """The share of each pixel that `inside(x, y)` (unit square coordinates) covers, 4x4 samples."""
    n = 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    hits += 1 if inside(x, y) else 0
            row.append(hits / (n * n))
        rows.append(row)
    return rows


def ring(x, y):
    # The mark: a ring with a short tail at the lower right.
    d2 = (x - 0.46) ** 2 + (y - 0.46) ** 2
    if 0.25 ** 2 <= d2 <= 0.37 ** 2:
        return True
    return 0.62 <= x <= 0.86 and 0.62 <= y <= 0.86 and abs((x - 0.62) - (y - 0.62)) < 0.08


def dot(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def png(size, layers):
    """layers: (colour, inside) drawn in order, later over earlier."""
    pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]
    for colour, inside in layers:
        cov = coverage(size, inside)
        for y in range(size):
            for x in range(size):
                a = cov[y][x]
                if a == 0:
                    continue
                r0, g0, b0, a0 = pixels[y][x]
                a0 /= 255.0
                out = a + a0 * (1 - a)
                mix = [(c * a + c0 * a0 * (1 - a)) / out for c, c0 in zip(colour, (r0, g0, b0))]
                pixels[y][x] = (round(mix[0]), round(mix[1]), round(mix[2]), round(out * 255))
    raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *p) for p in row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    quiet = dot(0.84, 0.84, 0.14)
    pictures = {
        "tray-template": [(BLACK, ring)],
        "tray-amber": [(AMBER, ring)],
        "tray-dot": [(AMBER, dot(0.5, 0.5, 0.3))],
        "tray-unread": [(BLACK, lambda x, y: ring(x, y) and not dot(0.84, 0.84, 0.2)(x, y)), (BLACK, quiet)],
        "tray-amber-unread": [(AMBER, lambda x, y: ring(x, y) and not dot(0.84, 0.84, 0.2)(x, y)), (AMBER, quiet)],
    }
    for name, layers in pictures.items():
        for suffix, size in (("", 22), ("@2x", 44)):
            path = os.path.join(out, name + suffix + ".png")
            data = png(size, layers)
            old = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    old = f.read()
            if old != data:  # unchanged pictures keep their time, so nothing downstream rebuilds
                with open(path, "wb") as f:
                    f.write(data)


if __name__ == "__main__":
    main()
