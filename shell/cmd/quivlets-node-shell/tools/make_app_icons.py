#!/usr/bin/env python3
"""Writes the app's icons into the folder named by argv[1], laid out as the hicolor theme wants them:
<size>x<size>/apps/com.quivlets.node.png for each size, scalable/apps/com.quivlets.node.svg and
symbolic/apps/com.quivlets.node-symbolic.svg.

The mark is the tray's resting picture (frame 0 of tray_turn.py: the ring and its two crossed
ellipses), in white on an amber disc across 80 % of the square; the symbolic icon is the bare mark in
black, which the desktop recolours for its theme. Only the standard library.
"""
import math
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tray_turn  # noqa: E402

APP_ID = "com.quivlets.node"
SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
AMBER = (0xF5, 0xA6, 0x23)
WHITE = (0xFF, 0xFF, 0xFF)
DISC = 0.4      # the disc's radius, a share of the side
MARK = 0.3      # the mark's outer edge (ring radius plus half its stroke), a share of the side
MARK_REACH = 17.5 + 1.5  # the mark's outer edge in tray_turn's 44-unit square
SAMPLES = 4


def shape_coverage(dist, reach, u, v, half, step):
    """The share of a pixel centred at (u, v) in mark units that lies within `reach` of the shape:
    whole or none away from the edge, else SAMPLES x SAMPLES samples of the pixel's square."""
    d = dist(u, v, None)
    if d <= reach - half:
        return 1.0
    if d >= reach + half:
        return 0.0
    hits = 0
    for j in range(SAMPLES):
        for k in range(SAMPLES):
            su = u + ((j + 0.5) / SAMPLES - 0.5) * step
            sv = v + ((k + 0.5) / SAMPLES - 0.5) * step
            if dist(su, sv, None) <= reach:
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def disc_coverage(size, x, y):
    r = DISC * size
    c = size / 2
    d = math.hypot(x + 0.5 - c, y + 0.5 - c)
    if d <= r - 0.7072:
        return 1.0
    if d >= r + 0.7072:
        return 0.0
    hits = 0
    for j in range(SAMPLES):
        for k in range(SAMPLES):
            if math.hypot(x + (j + 0.5) / SAMPLES - c, y + (k + 0.5) / SAMPLES - c) <= r:
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def mark_alpha(size):
    """The mark's coverage of each pixel at `size`, row by row."""
    scale = MARK * size / MARK_REACH  # pixels per mark unit
    step = 1.0 / scale
    half = 0.7072 * step
    shapes = tray_turn.strokes(0)
    out = []
    for y in range(size):
        for x in range(size):
            u = (x + 0.5 - size / 2) * step + tray_turn.C
            v = (y + 0.5 - size / 2) * step + tray_turn.C
            r = math.hypot(u - tray_turn.C, v - tray_turn.C)
            if r > MARK_REACH + half:
                out.append(0.0)
                continue
            keep = 1.0
            for dist, reach in shapes:
                keep *= 1 - shape_coverage(dist, reach, u, v, half, step)
            out.append(1 - keep)
    return out


def png_bytes(size, pixels):
    raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *pixels[y * size + x]) for x in range(size))
                   for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon_png(size):
    mark = mark_alpha(size)
    pixels = []
    for y in range(size):
        for x in range(size):
            a_disc = disc_coverage(size, x, y)
            a_mark = mark[y * size + x] * a_disc  # the mark lies inside the disc
            colour = [w * a_mark + c * (1 - a_mark) for w, c in zip(WHITE, AMBER)]
            pixels.append((round(colour[0]), round(colour[1]), round(colour[2]),
                           tray_turn.round_half_away(255 * a_disc)))
    return png_bytes(size, pixels)


def mark_svg(stroke):
    """The mark's three strokes in tray_turn's 44-unit square."""
    parts = []
    for dist_args, width in ((("circle", 17.5, 17.5, 0), 3.0), (("ellipse", 8.5, 17.5, 23), 2.4),
                             (("ellipse", 17.5, 5.5, -23), 2.4)):
        _, rx, ry, turn = dist_args
        parts.append(f'<ellipse cx="22" cy="22" rx="{rx}" ry="{ry}" transform="rotate({turn} 22 22)" '
                     f'fill="none" stroke="{stroke}" stroke-width="{width}"/>')
    return "".join(parts)


def scalable_svg():
    s = MARK * 100 / MARK_REACH
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 100 100">'
            f'<circle cx="50" cy="50" r="{DISC * 100:g}" fill="#F5A623"/>'
            f'<g transform="translate(50 50) scale({s:.6f}) translate(-22 -22)">{mark_svg("#FFFFFF")}</g>'
            '</svg>\n')


def symbolic_svg():
    s = 7.6 / MARK_REACH
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">'
            f'<g transform="translate(8 8) scale({s:.6f}) translate(-22 -22)">{mark_svg("#000000")}</g>'
            '</svg>\n')


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_app_icons.py OUT_DIR\n")
        return 2
    out = sys.argv[1]
    for size in SIZES:
        write(os.path.join(out, f"{size}x{size}", "apps", APP_ID + ".png"), icon_png(size))
    write(os.path.join(out, "scalable", "apps", APP_ID + ".svg"), scalable_svg().encode())
    write(os.path.join(out, "symbolic", "apps", APP_ID + "-symbolic.svg"), symbolic_svg().encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
