#!/usr/bin/env python3
"""Writes the turning mark's test pictures into this folder, from the drawing of tray_turn.py (written
apart from the app's C++): frames 5, 17 and 35 without the dot and frame 3 with it, black with the
frame's alpha. Run once; the pictures are kept with the tests."""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "cmd", "quivlets-node-shell", "tools"))
import tray_turn  # noqa: E402


def write(path, alpha):
    raw = b"".join(b"\x00" + b"".join(struct.pack("4B", 0, 0, 0, alpha[y * 44 + x]) for x in range(44))
                   for y in range(44))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 44, 44, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


for i, dot in ((5, False), (17, False), (35, False), (3, True)):
    name = "turn-%s%02d.png" % ("dot-" if dot else "", i)
    write(os.path.join(HERE, name), tray_turn.alpha(i, dot))
