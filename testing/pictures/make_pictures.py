#!/usr/bin/python3
"""Writes the small picture fixtures the avatars tests read (run from anywhere; python3-pil).

    /usr/bin/python3 testing/pictures/make_pictures.py [out-dir]

The bombs that would be large files (inflating text, thousands of frames) are made by the tests
themselves from these."""
import io
import os
import struct
import sys

from PIL import Image

out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def quadrants(w, h):
    # Four colours so a turn or a mirror shows in which corner each lands.
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)][(y * 2 // h) * 2 + (x * 2 // w)]
    return img


def jpeg(img, **kw):
    b = io.BytesIO()
    img.save(b, "JPEG", quality=90, **kw)
    return b.getvalue()


def app1(tag_type, value, big_endian=True):
    e = ">" if big_endian else "<"
    tiff = (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, 8)
    if tag_type == 3:
        val = struct.pack(e + "HH", value, 0)
    else:
        val = struct.pack(e + "I", value)
    tiff += struct.pack(e + "H", 1) + struct.pack(e + "HHI", 274, tag_type, 1) + val + b"\0\0\0\0"
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


base = quadrants(600, 400)
for o in range(1, 9):
    exif = Image.Exif()
    exif[274] = o
    write(f"orient{o}.jpg", jpeg(base, exif=exif.tobytes()))
plain = jpeg(base)
write("orient_long.jpg", plain[:2] + app1(4, 6) + plain[2:])
write("orient_nine.jpg", plain[:2] + app1(3, 9) + plain[2:])
write("orient_le6.jpg", plain[:2] + app1(3, 6, big_endian=False) + plain[2:])
write("progressive.jpg", jpeg(quadrants(256, 256), progressive=True))

# A JPEG that carries text and a colour profile, so the output can be checked to carry neither.
icc = b"\0" * 128
write("meta.jpg", jpeg(quadrants(64, 48), icc_profile=icc, exif=Image.Exif().tobytes(), comment=b"hello"))

rgba = Image.new("RGBA", (64, 64), (10, 200, 30, 255))
opaque = io.BytesIO()
rgba.save(opaque, "PNG")
write("opaque_rgba.png", opaque.getvalue())
rgba.putpixel((5, 7), (10, 200, 30, 128))
from PIL import PngImagePlugin
info = PngImagePlugin.PngInfo()
info.add_text("Comment", "kept out", zip=True)
semi = io.BytesIO()
rgba.save(semi, "PNG", pnginfo=info)
write("one_semi.png", semi.getvalue())
for w, h in [(10, 2000), (1, 2000)]:
    b = io.BytesIO()
    Image.new("RGB", (w, h), (100, 100, 100)).save(b, "PNG")
    write(f"tall_{w}x{h}.png", b.getvalue())

gif = io.BytesIO()
quadrants(32, 32).convert("P").save(gif, "GIF")
write("still.gif", gif.getvalue())

still = io.BytesIO()
quadrants(64, 64).save(still, "WEBP", quality=80)
write("still.webp", still.getvalue())
lossless = io.BytesIO()
rgba.save(lossless, "WEBP", lossless=True)
write("lossless_alpha.webp", lossless.getvalue())
anim = io.BytesIO()
frames = [Image.new("RGB", (32, 32), c) for c in [(255, 0, 0), (0, 0, 255)]]
frames[0].save(anim, "WEBP", save_all=True, append_images=frames[1:], duration=100, loop=0)
write("animated.webp", anim.getvalue())
ext = io.BytesIO()
quadrants(64, 64).save(ext, "WEBP", quality=80, exif=Image.Exif().tobytes() or b"Exif\0\0")
ext = ext.getvalue()
assert ext[12:16] == b"VP8X", ext[12:16]
write("extended.webp", ext)
# The same file with a canvas of 65 by 64 declared around its 64 by 64 frame.
write("extended_mismatch.webp", ext[:24] + (64).to_bytes(3, "little") + ext[27:])

# The pixel bound's edge: 16,000,000 pixels are taken, one column more is not (one bit a pixel, so
# the files stay small).
for w in (4000, 4001):
    b = io.BytesIO()
    Image.new("1", (w, 4000), 1).save(b, "PNG", optimize=True)
    write(f"big_{w}x4000.png", b.getvalue())

# Photo-like pictures for comparing a reduced decode with a full one: smooth light, edges and fine
# texture, so both the averaging and the detail show. Small enough to keep, large enough that a
# thumbnail-sized output reads them reduced.
def photo(w, h):
    import math
    img = Image.new("RGB", (w, h))
    px = img.load()
    seed = 7
    for y in range(h):
        for x in range(w):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            n = (seed >> 16) % 24
            r = 120 + 90 * math.sin(x / 37.0) * math.cos(y / 53.0)
            g = 40 + 160 * y / h + 20 * math.sin((x + y) / 9.0)
            b = (200 if (x // 60 + y // 60) % 2 else 60) + n - 12
            px[x, y] = (int(r) + n // 2, int(g), max(0, min(255, int(b))))
    return img


shot = photo(900, 600)
write("photo.jpg", jpeg(shot))
write("grey.jpg", jpeg(shot.convert("L")))
write("cmyk.jpg", jpeg(shot.resize((120, 80)).convert("CMYK")))
pal = io.BytesIO()
shot.resize((480, 320)).quantize(64).save(pal, "PNG")
write("palette.png", pal.getvalue())
webp = io.BytesIO()
shot.resize((600, 400)).save(webp, "WEBP", quality=85)
write("photo.webp", webp.getvalue())
# A GIF written row after row (not interlaced), with a transparent corner.
rows = shot.resize((300, 200)).quantize(31)
rows_px = rows.load()
for y in range(120, 200):
    for x in range(0, 90):
        rows_px[x, y] = 31
gif_rows = io.BytesIO()
rows.save(gif_rows, "GIF", interlace=False, transparency=31)
write("rows.gif", gif_rows.getvalue())
