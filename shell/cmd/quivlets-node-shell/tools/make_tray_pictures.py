#!/usr/bin/env python3
"""Writes the tray's five pictures, each at 22 and 44 pixels, into the folder named by argv[1].

The plain picture is a template: black with alpha, the ink the window shell draws light in a dark ring
(no tray protocol tells the panel's colour, so the mark carries its own contrast). The amber pictures
and the second item's dot are full colour, in the same dark ring, so they read on a light panel too. The mark is the turning mark's frame 0
(tray_turn.py), so the turning starts and ends on the picture shown at rest; "-unread" is the same
frame with the unread dot at the top right. The 22 pixel pictures are the 44 pixel ones averaged
2 x 2. Only the standard library.
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tray_turn  # noqa: E402

AMBER = (0xF5, 0xA6, 0x23)
BLACK = (0, 0, 0)
RING = (0x1B, 0x1B, 0x1B)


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


def mark_png(size, colour, alpha44):
    """The mark in `colour` with the 44 pixel alpha, at 44 or averaged down to 22 pixels."""
    if size == 44:
        alpha = alpha44
    else:
        alpha = []
        for y in range(22):
            for x in range(22):
                s = sum(alpha44[(2 * y + dy) * 44 + 2 * x + dx] for dy in (0, 1) for dx in (0, 1))
                alpha.append(tray_turn.round_half_away(s / 4))
    # A colour mark is ringed as the shell rings the template: a twenty-second of the picture wide.
    ring = alpha
    if colour != BLACK:
        r = max(1, size // 22)
        reach = (r + 0.5) ** 2
        ring = [max(alpha[yy * size + xx]
                    for yy in range(max(0, y - r), min(size, y + r + 1))
                    for xx in range(max(0, x - r), min(size, x + r + 1))
                    if (xx - x) ** 2 + (yy - y) ** 2 <= reach)
                for y in range(size) for x in range(size)]
    rows = []
    for y in range(size):
        row = b"\x00"
        for x in range(size):
            a = alpha[y * size + x]
            total = max(a, ring[y * size + x])
            if total == 0:
                row += struct.pack("4B", 0, 0, 0, 0)
                continue
            mix = [(c * a + k * (total - a) + total // 2) // total for c, k in zip(colour, RING)]
            row += struct.pack("4B", *mix, total)
        rows.append(row)
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    plain, unread = tray_turn.alpha(0, False), tray_turn.alpha(0, True)
    pictures = {
        "tray-template": lambda size: mark_png(size, BLACK, plain),
        "tray-amber": lambda size: mark_png(size, AMBER, plain),
        "tray-dot": lambda size: png(size, [(RING, dot(0.5, 0.5, 0.36)), (AMBER, dot(0.5, 0.5, 0.3))]),
        "tray-unread": lambda size: mark_png(size, BLACK, unread),
        "tray-amber-unread": lambda size: mark_png(size, AMBER, unread),
    }
    for name, draw in pictures.items():
        for suffix, size in (("", 22), ("@2x", 44)):
            path = os.path.join(out, name + suffix + ".png")
            data = draw(size)
            old = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    old = f.read()
            if old != data:  # unchanged pictures keep their time, so nothing downstream rebuilds
                with open(path, "wb") as f:
                    f.write(data)


if __name__ == "__main__":
    main()
