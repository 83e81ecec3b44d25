#!/usr/bin/python3
"""The scripted phone: a second party for the laptop's phone channel and relay client.

It holds its own copy of the channel's labels and does its own cryptography (X25519,
XChaCha20-Poly1305 and BLAKE2b through PyNaCl's bindings, HKDF and HMAC through the standard library,
P-256 through cryptography), with its own small websocket client. It imports nothing of the laptop's.

One JSON object per line: a command on standard input, exactly one answer on standard output,
{"ok": true, ...} or {"ok": false, "error": text}. Binary values travel as lowercase hex.

  connect                       dial the relay, authenticate as a phone        -> route
  keys                          the static X25519 key and the chip key          -> device, chip_pub
  hs_init {pattern, laptop_pub, psk, atom, aid[, raw_hash_ad]}
  hs_msg  [{hex}] [{payload}]   feed the laptop's next message, or take ours    -> hex | payload
                                once done also                                  -> sas, chip_input, action_key
  seal    {kind, body | bodies[, keep]}  records (kind 1 without a body: the next epoch; keep:
                                the phone's state stays as it was)            -> hex | records
  open    {hex | records}       records opened, rekeys followed                 -> kind, body | opened
  raw     {frame}               any frame on the relay, unchecked
  frames  {timeout}             what the relay delivered since the last call    -> frames
  parse   {text}                one relay frame through the phone's reader      -> frame
  qr      {text}                the pairing QR text read                        -> laptop_pub, psk
  sign    {hex}                 a chip signature of the bytes, r || s           -> sig
  scan    {png[, box]}          the QR codes in a screenshot (8-bit RGB or grey PNG, as the tests'
                                screen pictures are), read with libzbar; box [x, y, w, h] crops
                                first. The pairing code's text is never answered  -> codes, pairing, at
  pair    {qr | png, label, platform[, atom, box]}  XXpsk3 through the relay and pair.hello; with png
                                the code is the one read off that screenshot   -> sas, emoji, device
  pair_sas {ok[, wait]}         pair.sas; with wait (the default) the laptop's answer -> got
  attach  {scope[, aid, epoch, bad_sig, device]}  KK and the hello          -> ready | bye
  send    {msg}                 one data message on the channel
  recv    {t[, timeout]}        the next message whose type is t or starts with it -> msg
  bye                           a bye on the channel
  resume                        a resume record from the phone's receive seq
  hold_acks {on}                stop (or go on) acknowledging the laptop's messages
  chan                          the channel's epochs and sequence numbers       -> send_epoch, send_seq,
                                                                                   recv_epoch, recv_seq
  bio     {nonce[, bad, send]}  signs the bio message with the chip key; sends bio.proof   -> sig
  signed  {msg, label, fields[, chip, send]}  fills "mac" (the action MAC under the action key)
                                and, with chip, "chip_sig" over the same text; sends it  -> msg
  release {draft[, id, nonce, can_wait, sha256]}  a signed "release" of a received card's draft,
                                with its chip signature; sends it                    -> msg
  grant   {ask, ttl_s[, id, nonce, level]}  a signed "read.grant" of a received read ask  -> msg
  recv_all {timeout}            every message received so far (waiting up to timeout)  -> msgs
  watch_frames {task_id, count, timeout[, ack, probe, jpeg]}  up to count whole "watch.frame"s of
                                that task (parts joined by seq), each acknowledged with
                                "watch.frame_ack" when ack; per frame seq, w, h, at (seconds on
                                the phone's clock), jpeg_b64 (unless jpeg is false) and, for each
                                probe rectangle [x, y, w, h] in fractions, its luminance
                                {max, mean} and mean rgb four pixels in from its edges, with the
                                decoded picture's [w, h]                            -> frames
  box_open {data, task_id, seq} a frame sealed to this phone's static key (base64) opened -> plain (hex)
  approve {task_id, ref_kind, ref, digest, decision[, note, id, nonce, chip, sig_len, bad_mac]}
                                a "watch.approve" with its MAC under the action key and, for
                                "allow" (or chip), the chip signature; sends it   -> msg
  sas_table                     the phone's own SAS table                       -> table
  quit
"""

import argparse
import ctypes
import ctypes.util
import base64
import hashlib
import hmac
import json
import os
import queue
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

import nacl.bindings as nb
import nacl.encoding
import nacl.hash
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

# The channel's labels: the phone application's own copy.
STEM = b"quivlets-wb-prologue"
SAS_SALT = b"quivlets-wb-v1 sas salt label"
SAS_INFO = b"quivlets-wb-v1 sas emoji"
ACTION_SALT = b"quivlets-wb-v1 approve key salt"
ACTION_INFO = b"quivlets-wb-ak"
CHIP_SIG = b"quivlets-wb-v1 chip signature"
SPLIT = b"quivlets-wb-v1 split chain"
I2R = b"quivlets-wb-v1 chain initiator"
R2I = b"quivlets-wb-v1 chain responder"
REKEY = b"quivlets-wb-v1 rekey chain"
FRAME = b"quivlets-wb-v1 record frame"
# The signed messages' labels: the phone application's own copy.
BIO_LABEL = b"quivlets-wb-bio-proof-v01\0"
ACT_LABEL = b"quivlets-act\n"
WATCH_ACTION = b"quivlets-wa1"
WATCH_FRAME = b"quivlets-watch-frame-1"
assert len(BIO_LABEL) == 26 and len(ACT_LABEL) == 13
assert len(WATCH_ACTION) == 12 and len(WATCH_FRAME) == 22

NAMES = {
    "xxpsk3": b"KRW1_XXpsk3_25519_XChaCha20Poly1305_BLAKE2b256",
    "kk": b"KRW1_KK_25519_XChaCha20Poly1305_BLAKE2b256",
}
PATTERNS = {
    "xxpsk3": [["e"], ["e", "ee", "s", "es"], ["s", "se", "psk"]],
    "kk": [["e", "es", "ss"], ["e", "ee", "se"]],
}


class Refused(Exception):
    pass


# ---- Reading a code off the screen ------------------------------------------------------------------


def read_png(path):
    """A PNG file as (width, height, grey bytes): 8-bit grey, grey+alpha, RGB or RGBA, not interlaced."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Refused("not a PNG picture")
    at, idat, w, h, depth, ctype, interlace = 8, [], 0, 0, 0, 0, 0
    while at + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        at += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(ctype)
    if depth != 8 or channels is None or interlace != 0 or w == 0 or h == 0:
        raise Refused("a PNG picture this phone does not read (depth %d, colour type %d)" % (depth, ctype))
    raw = zlib.decompress(b"".join(idat))
    stride = w * channels
    if len(raw) < h * (stride + 1):
        raise Refused("a PNG picture cut short")
    grey = bytearray(w * h)
    prev = bytearray(stride)
    bpp = channels
    for y in range(h):
        base = y * (stride + 1)
        ftype = raw[base]
        line = bytearray(raw[base + 1:base + 1 + stride])
        if ftype == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif ftype == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, prev))
        elif ftype == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif ftype == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        elif ftype != 0:
            raise Refused("a PNG picture with an unknown row filter")
        if channels >= 3:
            r, g, bl = line[0::channels], line[1::channels], line[2::channels]
            grey[y * w:(y + 1) * w] = bytes((77 * x + 150 * yy + 29 * z) >> 8 for x, yy, z in zip(r, g, bl))
        else:
            grey[y * w:(y + 1) * w] = line[0::channels]
        prev = line
    return w, h, bytes(grey)


def crop(w, h, grey, box):
    x, y, bw, bh = (int(v) for v in box)
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(w, x + bw), min(h, y + bh)
    if x1 <= x0 or y1 <= y0:
        raise Refused("the box is outside the picture")
    out = bytearray()
    for row in range(y0, y1):
        out += grey[row * w + x0:row * w + x1]
    return x1 - x0, y1 - y0, bytes(out), (x0, y0)


class Zbar:
    """libzbar through ctypes: grey pictures in, the QR codes' texts and places out."""

    QRCODE = 64
    # Each call's argument and result types; None leaves ctypes' own (no arguments declared, an int back).
    _V, _I, _U, _L = ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong
    SIGNATURES = (
        ("image_scanner_create", None, _V),
        ("image_scanner_set_config", [_V, _I, _I, _I], None),
        ("image_scanner_destroy", [_V], None),
        ("image_create", None, _V),
        ("image_destroy", [_V], None),
        ("image_set_format", [_V, _L], None),
        ("image_set_size", [_V, _U, _U], None),
        ("image_set_data", [_V, _V, _L, _V], None),
        ("scan_image", [_V, _V], _I),
        ("image_first_symbol", [_V], _V),
        ("symbol_next", [_V], _V),
        ("symbol_get_type", [_V], _I),
        ("symbol_get_data", [_V], _V),
        ("symbol_get_data_length", [_V], _U),
        ("symbol_get_loc_size", [_V], _U),
        ("symbol_get_loc_x", [_V, _U], _I),
        ("symbol_get_loc_y", [_V, _U], _I),
    )

    def __init__(self):
        name = ctypes.util.find_library("zbar") or "libzbar.so.0"
        z = ctypes.CDLL(name)
        for call, args, result in self.SIGNATURES:
            fn = getattr(z, "zbar_" + call)
            if args is not None:
                fn.argtypes = args
            if result is not None:
                fn.restype = result
        self.z = z

    def scan(self, w, h, grey):
        z = self.z
        scanner = z.zbar_image_scanner_create()
        # Every symbology off, then the QR code on: nothing else on a screen is taken for a code.
        z.zbar_image_scanner_set_config(scanner, 0, 0, 0)
        z.zbar_image_scanner_set_config(scanner, self.QRCODE, 0, 1)
        img = z.zbar_image_create()
        buf = ctypes.create_string_buffer(grey, len(grey))
        out = []
        try:
            z.zbar_image_set_format(img, struct.unpack("<I", b"Y800")[0])
            z.zbar_image_set_size(img, w, h)
            z.zbar_image_set_data(img, ctypes.cast(buf, ctypes.c_void_p), len(grey), None)
            if z.zbar_scan_image(scanner, img) < 0:
                raise Refused("zbar could not scan the picture")
            sym = z.zbar_image_first_symbol(img)
            while sym:
                if z.zbar_symbol_get_type(sym) == self.QRCODE:
                    n = z.zbar_symbol_get_data_length(sym)
                    text = ctypes.string_at(z.zbar_symbol_get_data(sym), n).decode("utf-8", "replace")
                    pts = [(z.zbar_symbol_get_loc_x(sym, i), z.zbar_symbol_get_loc_y(sym, i))
                           for i in range(z.zbar_symbol_get_loc_size(sym))]
                    out.append((text, pts))
                sym = z.zbar_symbol_next(sym)
        finally:
            z.zbar_image_destroy(img)
            z.zbar_image_scanner_destroy(scanner)
        return out


def codes_on_screen(png, box=None):
    """The QR codes of a screenshot: (text, [x, y, w, h] in the picture's own pixels)."""
    w, h, grey = read_png(png)
    off = (0, 0)
    if box:
        w, h, grey, off = crop(w, h, grey, box)
    out = []
    for text, pts in Zbar().scan(w, h, grey):
        xs = [p[0] + off[0] for p in pts] or [off[0]]
        ys = [p[1] + off[1] for p in pts] or [off[1]]
        out.append((text, [min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)]))
    return out


def is_pairing_code(text):
    return text.startswith("ZVK-WB.1.") and len(text) == 96


def blake(*parts):
    return nacl.hash.blake2b(b"".join(parts), digest_size=32, encoder=nacl.encoding.RawEncoder)


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, length):
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def aead_seal(key, nonce, ad, pt):
    return nb.crypto_aead_xchacha20poly1305_ietf_encrypt(pt, ad, nonce, key)


def aead_open(key, nonce, ad, ct):
    try:
        return nb.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, ad, nonce, key)
    except Exception:
        raise Refused("authentication failed")


def dh(priv, pub):
    out = nb.crypto_scalarmult(priv, pub)
    if out == bytes(32):
        raise Refused("all-zero DH output")
    return out


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def prologue(*fields):
    out = STEM
    for f in fields:
        out += struct.pack(">H", len(f)) + f
    return out


class Handshake:
    """The initiator's side of both patterns."""

    def __init__(self, pattern, s_priv, s_pub, rs, psk, prologue_bytes, raw_hash_ad):
        self.msgs = PATTERNS[pattern]
        self.psk_mode = pattern == "xxpsk3"
        self.s_priv, self.s_pub, self.rs, self.psk = s_priv, s_pub, rs, psk
        self.raw_hash_ad = raw_hash_ad
        self.h = blake(NAMES[pattern])
        self.ck = self.h
        self.k = None
        self.n = 0
        self.e_priv = os.urandom(32)
        self.e_pub = nb.crypto_scalarmult_base(self.e_priv)
        self.re = None
        self.idx = 0
        self.mix_hash(prologue_bytes)
        if pattern == "kk":
            self.mix_hash(s_pub)
            self.mix_hash(rs)

    def done(self):
        return self.idx == len(self.msgs)

    def mix_hash(self, data):
        self.h = blake(self.h, data)

    def mix_key(self, ikm):
        okm = hkdf_expand(hkdf_extract(self.ck, ikm), b"", 64)
        self.ck, self.k, self.n = okm[:32], okm[32:], 0

    def mix_key_and_hash(self, ikm):
        okm = hkdf_expand(hkdf_extract(self.ck, ikm), b"", 96)
        self.ck = okm[:32]
        self.mix_hash(okm[32:64])
        self.k, self.n = okm[64:], 0

    def ad(self):
        return self.h if self.raw_hash_ad else self.h.hex().encode()

    def nonce(self):
        return bytes(16) + struct.pack(">Q", self.n)

    def enc(self, pt):
        if self.k is None:
            self.mix_hash(pt)
            return pt
        ct = aead_seal(self.k, self.nonce(), self.ad(), pt)
        self.n += 1
        self.mix_hash(ct)
        return ct

    def dec(self, ct):
        if self.k is None:
            self.mix_hash(ct)
            return ct
        pt = aead_open(self.k, self.nonce(), self.ad(), ct)
        self.n += 1
        self.mix_hash(ct)
        return pt

    def token_dh(self, t):
        # The initiator's column.
        pair = {"ee": (self.e_priv, self.re), "es": (self.e_priv, self.rs),
                "se": (self.s_priv, self.re), "ss": (self.s_priv, self.rs)}[t]
        self.mix_key(dh(*pair))

    def write(self, payload):
        if self.done() or self.idx % 2 != 0:
            raise Refused("wrong handshake state")
        out = b""
        for t in self.msgs[self.idx]:
            if t == "e":
                out += self.e_pub
                self.mix_hash(self.e_pub)
                if self.psk_mode:
                    self.mix_key(self.e_pub)
            elif t == "s":
                out += self.enc(self.s_pub)
            elif t == "psk":
                self.mix_key_and_hash(self.psk)
            else:
                self.token_dh(t)
        out += self.enc(payload)
        self.idx += 1
        return out

    def read(self, msg):
        if self.done() or self.idx % 2 != 1:
            raise Refused("wrong handshake state")
        for t in self.msgs[self.idx]:
            if t == "e":
                if len(msg) < 32:
                    raise Refused("malformed handshake message")
                self.re, msg = msg[:32], msg[32:]
                self.mix_hash(self.re)
                if self.psk_mode:
                    self.mix_key(self.re)
            elif t == "s":
                n = 48 if self.k is not None else 32
                if len(msg) < n:
                    raise Refused("malformed handshake message")
                self.rs, msg = self.dec(msg[:n]), msg[n:]
            elif t == "psk":
                self.mix_key_and_hash(self.psk)
            else:
                self.token_dh(t)
        pt = self.dec(msg)
        self.idx += 1
        return pt

    def results(self):
        sas = hkdf_expand(hkdf_extract(SAS_SALT, self.h), SAS_INFO, 4)
        action = hkdf_expand(hkdf_extract(ACTION_SALT, self.ck), ACTION_INFO, 32)
        return {"sas": sas.hex(), "chip_input": (CHIP_SIG + self.h).hex(), "action_key": action.hex()}

    def split(self):
        prk = hkdf_extract(self.ck, SPLIT)
        i2r = hkdf_expand(prk, I2R, 48)
        r2i = hkdf_expand(prk, R2I, 48)
        return Transport(Direction(i2r, "i2r"), Direction(r2i, "r2i"))


class Direction:
    def __init__(self, okm, word):
        self.key, self.npfx, self.word = okm[:32], okm[32:48], word
        self.epoch, self.seq = 0, 0

    def ad(self, seq):
        return FRAME + ("%s %d %016x" % (self.word, self.epoch, seq)).encode()

    def rekey(self):
        okm = hkdf_expand(self.key, REKEY, 48)
        self.key, self.npfx = okm[:32], okm[32:48]
        self.epoch += 1


class Transport:
    def __init__(self, send, recv):
        self.send, self.recv = send, recv

    def seal(self, kind, body):
        d = self.send
        if kind == 1 and body is None:
            body = struct.pack(">I", d.epoch + 1)
        body = body or b""
        ct = aead_seal(d.key, d.npfx + struct.pack(">Q", d.seq), d.ad(d.seq), bytes([kind]) + body)
        rec = struct.pack(">IQ", 8 + len(ct), d.seq) + ct
        d.seq += 1
        if kind == 1:
            d.rekey()
        return rec

    def open(self, rec):
        d = self.recv
        if len(rec) < 29:
            raise Refused("frame length out of bounds")
        length, seq = struct.unpack(">IQ", rec[:12])
        if length > 65536 or length != len(rec) - 4:
            raise Refused("frame length out of bounds")
        if seq != d.seq:
            raise Refused("unexpected sequence number")
        pt = aead_open(d.key, d.npfx + rec[4:12], d.ad(seq), rec[12:])
        kind, body = pt[0], pt[1:]
        if kind == 1:
            if body != struct.pack(">I", d.epoch + 1):
                raise Refused("bad rekey frame")
            d.rekey()
        d.seq += 1
        return kind, body


# The SAS table: the phone application's own copy, entry b for SAS byte b.
SAS_EMOJI = list('🐀🐁🐂🐃🐄🐅🐆🐇🐈🐉🐊🐋🐌🐍🐎🐏🐐🐑🐒🐓🐔🐕🐖🐗🐘🐙🐚🐛🐜🐝🐞🐟🐠🐡🐢🐣🐤🐥🐦🐧🐨🐩🐪🐫🐬🐭🐮🐯🐰🐱🐲🐳🐴🐵🐶🐷🐸🐹🐺🐻🐼🐽🐾👀👂👃👄👅👆👇👈👉👊👋👌👍👎👏👐👑👒👓👔👕👖👗👘👙👚👛👜👝👞👟👠👡👢👣👤👥👦👧👨👩👪👫👬👭👮👯👰👱👲👳👴👵👶👷👸👹👺👻👼👽👾👿💀💁💂💃💄💅💆💇💈💉💊💋💌💍💎💏💐💑💒💓💔💕💖💗💘💙💚💛💜💝💞💟💠💡💢💣💤💥💦💧💨💩💪💫💬💭💮💯💰💱💲💳💴💵💶💷💸💹💺💻💼💽💾💿📀📁📂📃📄📅📆📇📈📉📊📋📌📍📎📏📐📑📒📓📔📕📖📗📘📙📚📛📜📝📞📟📠📡📢📣📤📥📦📧📨📩📪📫📬📭📮📯📰📱📲📳📴📵📶📷📸📹📺📻📼📿🔀🔁🔂🔃')
assert len(SAS_EMOJI) == 256 and len(set(SAS_EMOJI)) == 256

PAIR_PURPOSE = b"quivlets-wb-pair-1"
ATTACH_PURPOSE = b"quivlets-wb-attach-1"


# ---- The phone's own reader of relay frames -------------------------------------------------------

def parse_frame(text):
    obj = json.loads(text)
    if not isinstance(obj, dict) or not isinstance(obj.get("t"), str):
        raise Refused("not a frame")
    out = dict(obj)
    if obj["t"] == "wb.relay":
        if "seq" in obj and not (isinstance(obj["seq"], int) and obj["seq"] >= 0):
            raise Refused("bad seq")
        ct = obj.get("ct", "")
        out["ct"] = base64.b64decode(ct, validate=True).hex()
    return out


def jpeg_probe(jpeg, rects):
    """Per rectangle (fractions of the picture): the luminance's max and mean and the mean colour,
    four pixels in from its edges, where JPEG's halved colour planes no longer bleed."""
    import io
    from PIL import Image, ImageStat
    img = Image.open(io.BytesIO(jpeg))
    img.load()
    img = img.convert("RGB")
    w, h = img.size
    out = []
    for x, y, rw, rh in rects:
        box = (max(0, int(x * w) + 4), max(0, int(y * h) + 4), min(w, int((x + rw) * w) - 4),
               min(h, int((y + rh) * h) - 4))
        if box[2] <= box[0] or box[3] <= box[1]:
            raise Refused("probe outside the picture")
        part = img.crop(box)
        lum = part.convert("L")  # ITU-R 601: (299 R + 587 G + 114 B) / 1000
        out.append({"max": lum.getextrema()[1], "mean": ImageStat.Stat(lum).mean[0],
                    "rgb": ImageStat.Stat(part).mean})
    return [w, h], out


# ---- A small websocket client ---------------------------------------------------------------------

class WebSocket:
    def __init__(self, url, ca):
        u = urllib.parse.urlsplit(url)
        port = u.port or (443 if u.scheme == "wss" else 80)
        raw = socket.create_connection((u.hostname, port), timeout=10)
        # Each frame goes out at once, as a phone's websocket does: no wait for the previous one's ack.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if u.scheme == "wss":
            ctx = ssl.create_default_context(cafile=ca) if ca else ssl.create_default_context()
            raw = ctx.wrap_socket(raw, server_hostname=u.hostname)
        self.sock = raw
        key = base64.b64encode(os.urandom(16)).decode()
        path = (u.path or "/") + (("?" + u.query) if u.query else "")
        host = u.hostname if u.port is None else "%s:%d" % (u.hostname, u.port)
        req = ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n") % (path, host, key)
        self.sock.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise Refused("upgrade: connection closed")
            head += chunk
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise Refused("upgrade refused: " + status.decode(errors="replace"))
        want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        if want not in head:
            raise Refused("upgrade: bad accept")
        self.sock.settimeout(None)
        self.wlock = threading.Lock()
        self.inbox = queue.Queue()
        self.closed = False
        threading.Thread(target=self._reader, daemon=True).start()

    def _recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError()
            buf += chunk
        return buf

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.wlock:
            self.sock.sendall(head + mask + masked)

    def send_text(self, text):
        self._send(0x1, text.encode())

    def _reader(self):
        parts, kind = [], None
        try:
            while True:
                b0, b1 = self._recv_exact(2)
                op, n = b0 & 0x0F, b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._recv_exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._recv_exact(8))[0]
                payload = self._recv_exact(n)
                if op == 0x9:
                    self._send(0xA, payload)
                elif op == 0x8:
                    self.inbox.put({"closed": True, "code": struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005,
                                    "reason": payload[2:].decode(errors="replace")})
                    break
                elif op in (0x1, 0x2, 0x0):
                    if op != 0x0:
                        kind = op
                    parts.append(payload)
                    if b0 & 0x80:
                        data = b"".join(parts)
                        parts = []
                        if kind == 0x1:
                            self.inbox.put(json.loads(data.decode()))
        except Exception:
            pass
        self.closed = True
        self.inbox.put({"closed": True})


class Phone:
    def __init__(self, args):
        self.args = args
        self.ws = None
        self.hs = None
        self.tr = None
        self.route = None
        self.pending = []
        self.msgs = []
        self.active = None  # the transport the laptop's data records open on
        self.laptop_pub = None
        self.atom = "77"
        self.epoch = 0
        self.since_ack = 0
        self.hold = False
        self.action_key = None
        self._load_state()

    def _load_state(self):
        st = {}
        if self.args.state and os.path.exists(self.args.state):
            with open(self.args.state) as f:
                st = json.load(f)
        if "static" in st:
            self.s_priv = bytes.fromhex(st["static"])
            self.chip = serialization.load_pem_private_key(st["chip"].encode(), password=None)
        else:
            self.s_priv = os.urandom(32)
            self.chip = ec.generate_private_key(ec.SECP256R1())
            if self.args.state:
                pem = self.chip.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()).decode()
                tmp = self.args.state + ".tmp"
                with open(tmp, "w") as f:
                    json.dump({"static": self.s_priv.hex(), "chip": pem}, f)
                os.replace(tmp, self.args.state)
        self.s_pub = nb.crypto_scalarmult_base(self.s_priv)

    def chip_pub(self):
        return self.chip.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)

    def cmd_connect(self, c):
        if not self.args.relay:
            raise Refused("no --relay")
        self.ws = WebSocket(self.args.relay, self.args.ca)
        self.ws.send_text(json.dumps({"t": "auth", "jwt": self.args.token, "role": "phone"}))
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                f = self.ws.inbox.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            if f.get("closed"):
                raise Refused("relay closed: %s %s" % (f.get("code"), f.get("reason")))
            if f.get("t") == "relay.hello":
                self.route = f["route"]
                return {"route": self.route}
            self.pending.append(f)
        raise Refused("no hello from the relay")

    def cmd_keys(self, c):
        return {"device": b64u(self.s_pub), "chip_pub": self.chip_pub().hex(), "static_pub": self.s_pub.hex()}

    def cmd_hs_init(self, c):
        pattern = c["pattern"]
        if pattern not in PATTERNS:
            raise Refused("unknown pattern")
        rs = bytes.fromhex(c["laptop_pub"])
        psk = bytes.fromhex(c.get("psk", ""))
        pro = prologue(c.get("atom", "").encode(), c.get("aid", "").encode(),
                       c.get("purpose", "quivlets-wb-pair-1" if pattern == "xxpsk3" else "quivlets-wb-attach-1").encode())
        self.hs = Handshake(pattern, self.s_priv, self.s_pub, rs, psk, pro, bool(c.get("raw_hash_ad")))
        self.tr = None
        return {}

    def cmd_hs_msg(self, c):
        if self.hs is None:
            raise Refused("no handshake")
        out = {}
        if "hex" in c:
            out["payload"] = self.hs.read(bytes.fromhex(c["hex"])).hex()
        else:
            out["hex"] = self.hs.write(bytes.fromhex(c.get("payload", ""))).hex()
        if self.hs.done():
            out.update(self.hs.results())
            self.tr = self.hs.split()
        return out

    def cmd_seal(self, c):
        if self.tr is None:
            raise Refused("no transport")
        kind = int(c.get("kind", 0))
        if c.get("keep"):
            # A record sealed without moving the phone's own state: a test's bad record.
            d = self.tr.send
            saved = (d.key, d.npfx, d.epoch, d.seq)
            rec = self.tr.seal(kind, bytes.fromhex(c["body"]) if "body" in c else None)
            d.key, d.npfx, d.epoch, d.seq = saved
            return {"hex": rec.hex()}
        if "bodies" in c:
            return {"records": [self.tr.seal(kind, bytes.fromhex(b)).hex() for b in c["bodies"]]}
        body = bytes.fromhex(c["body"]) if "body" in c else None
        return {"hex": self.tr.seal(kind, body).hex()}

    def cmd_open(self, c):
        if self.tr is None:
            raise Refused("no transport")
        if "records" in c:
            out = []
            for r in c["records"]:
                kind, body = self.tr.open(bytes.fromhex(r))
                out.append({"kind": kind, "body": body.hex()})
            return {"opened": out}
        kind, body = self.tr.open(bytes.fromhex(c["hex"]))
        return {"kind": kind, "body": body.hex()}

    def cmd_raw(self, c):
        if self.ws is None:
            raise Refused("not connected")
        self.ws.send_text(json.dumps(c["frame"]))
        return {}

    def cmd_frames(self, c):
        timeout = float(c.get("timeout", 0))
        got = self.pending
        self.pending = []
        if self.ws is not None:
            deadline = time.time() + timeout
            while True:
                try:
                    got.append(self.ws.inbox.get(timeout=max(0.0, deadline - time.time()) if not got else 0))
                except queue.Empty:
                    break
        return {"frames": got}

    def cmd_parse(self, c):
        return {"frame": parse_frame(c["text"])}

    def cmd_qr(self, c):
        text = c["text"]
        prefix = "ZVK-WB.1."
        if len(text) != 96 or not text.startswith(prefix):
            raise Refused("not a pairing code")
        pub, psk = text[len(prefix):].split(".")
        dec = lambda s: base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
        if len(pub) != 43 or len(psk) != 43:
            raise Refused("not a pairing code")
        return {"laptop_pub": dec(pub).hex(), "psk": dec(psk).hex()}

    # ---- The pairing and the channel ---------------------------------------------------------------

    def _frame(self, pred, timeout):
        """The first relay frame that pred takes; the laptop's data records are opened on the way."""
        deadline = time.time() + timeout
        while True:
            for i, f in enumerate(self.pending):
                if pred(f):
                    return self.pending.pop(i)
            if self.ws is None:
                return None
            left = deadline - time.time()
            if left <= 0:
                return None
            try:
                f = self.ws.inbox.get(timeout=left)
            except queue.Empty:
                return None
            if f.get("t") == "wb.relay" and f.get("k") == "data" and self.active is not None and not pred(f):
                self._take_record(base64.b64decode(f.get("ct", "")))
                continue
            self.pending.append(f)

    def _take_record(self, rec):
        try:
            kind, body = self.active.open(rec)
        except Refused:
            return
        if kind != 0:
            return
        try:
            m = json.loads(body)
        except ValueError:
            return
        if m.get("t") == "pair.confirmed":
            self.epoch = m.get("epoch", 0)
        if m.get("t") not in ("ack",):
            self.since_ack += 1
            if self.since_ack >= 16 and not self.hold and self.active is self.tr:
                self.since_ack = 0
                self._seal_send({"t": "ack", "upto": self.active.recv.seq})
        self.msgs.append(m)

    def _msg(self, want, timeout):
        deadline = time.time() + timeout
        while True:
            for i, m in enumerate(self.msgs):
                t = m.get("t", "")
                if t == want or (want.endswith(".") and t.startswith(want)) or want == "*":
                    return self.msgs.pop(i)
            left = deadline - time.time()
            if left <= 0:
                return None
            f = self._frame(lambda f: f.get("t") == "wb.relay" and f.get("k") == "data", left)
            if f is None:
                return None
            self._take_record(base64.b64decode(f.get("ct", "")))

    def _send_relay(self, k, ct, aid=None):
        f = {"t": "wb.relay", "k": k, "ct": base64.b64encode(ct).decode()}
        if aid is not None:
            f["aid"] = aid
        self.ws.send_text(json.dumps(f))

    def _seal_send(self, obj, kind=0):
        body = obj if isinstance(obj, bytes) else json.dumps(obj, separators=(",", ":")).encode()
        self._send_relay("data", self.active.seal(kind, body))

    def _sig(self, data):
        der = self.chip.sign(data, ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")

    def cmd_scan(self, c):
        codes = codes_on_screen(c["png"], c.get("box"))
        pairing = [at for text, at in codes if is_pairing_code(text)]
        return {"codes": len(codes), "pairing": bool(pairing), "at": pairing[0] if pairing else None}

    def cmd_pair(self, c):
        if self.ws is None:
            raise Refused("not connected")
        qr = c.get("qr")
        if qr is None:
            found = [text for text, _ in codes_on_screen(c["png"], c.get("box")) if is_pairing_code(text)]
            if not found:
                raise Refused("no pairing code on the screen")
            qr = found[0]
        q = self.cmd_qr({"text": qr})
        self.laptop_pub = bytes.fromhex(q["laptop_pub"])
        self.atom = c.get("atom", self.atom)
        hs = Handshake("xxpsk3", self.s_priv, self.s_pub, self.laptop_pub, bytes.fromhex(q["psk"]),
                       prologue(self.atom.encode(), b"", PAIR_PURPOSE), False)
        self._send_relay("pair", hs.write(b""))
        f = self._frame(lambda f: f.get("t") == "wb.relay" and f.get("k") == "pair", 10)
        if f is None:
            raise Refused("no answer")
        hs.read(base64.b64decode(f["ct"]))
        self._send_relay("pair", hs.write(b""))
        res = hs.results()
        self.tr = hs.split()
        self.active = self.tr
        self.msgs = []
        self._seal_send({"t": "pair.hello", "label": c.get("label", ""), "platform": c.get("platform", ""),
                         "chip_pub": self.chip_pub().hex(), "chip_sig": self._sig(bytes.fromhex(res["chip_input"])).hex()})
        sas = list(bytes.fromhex(res["sas"]))
        return {"sas": sas, "emoji": [SAS_EMOJI[b] for b in sas], "device": b64u(self.s_pub)}

    def cmd_pair_sas(self, c):
        self._seal_send({"t": "pair.sas", "ok": bool(c.get("ok", True))})
        if not c.get("wait", True):
            return {}
        m = self._msg("pair.", float(c.get("timeout", 10)))
        if m is None:
            raise Refused("no answer")
        if m.get("t") == "pair.confirmed":
            self.epoch = m.get("epoch", 0)
        return {"got": m}

    def cmd_attach(self, c):
        if self.ws is None or self.laptop_pub is None:
            raise Refused("not paired")
        aid = c.get("aid") or b64u(os.urandom(12))
        t0 = time.perf_counter()
        hs = Handshake("kk", self.s_priv, self.s_pub, self.laptop_pub, b"",
                       prologue(self.atom.encode(), aid.encode(), ATTACH_PURPOSE), False)
        m1 = hs.write(b"")
        # The phone's own work (its handshake, chip signature and hello), apart from the waits: an
        # attach figure can then say how much of it is this script's.
        own = time.perf_counter() - t0
        self._send_relay("attach", m1, aid)
        f = self._frame(lambda f: f.get("t") == "wb.relay" and f.get("k") == "attach" and f.get("aid") == aid,
                        float(c.get("timeout", 5)))
        if f is None:
            raise Refused("no answer")
        t_answer = time.perf_counter()
        hs.read(base64.b64decode(f["ct"]))
        res = hs.results()
        self.action_key = bytes.fromhex(res["action_key"])
        self.tr = hs.split()
        self.active = self.tr
        self.msgs = []
        self.since_ack = 0
        sig = self._sig(bytes.fromhex(res["chip_input"]))
        if c.get("bad_sig"):
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        hello = self.active.seal(0, json.dumps(
            {"t": "hello", "v": 1, "device": c.get("device", b64u(self.s_pub)),
             "epoch": int(c.get("epoch", self.epoch)), "scope": c.get("scope", "watch"),
             "chip_sig": sig.hex()}, separators=(",", ":")).encode())
        own += time.perf_counter() - t_answer
        self._send_relay("data", hello)
        deadline = time.time() + float(c.get("timeout", 5))
        while True:
            m = self._msg("*", max(0.0, deadline - time.time()))
            if m is None:
                raise Refused("no answer")
            if m.get("t") == "ready":
                t1 = time.perf_counter()
                return {"ready": m.get("scope"), "ms": (t1 - t0) * 1000, "answer_ms": (t_answer - t0) * 1000,
                        "own_ms": own * 1000}
            if m.get("t") == "bye":
                return {"bye": m.get("reason")}

    def cmd_send(self, c):
        self._seal_send(c["msg"])
        return {}

    def cmd_recv(self, c):
        m = self._msg(c.get("t", "*"), float(c.get("timeout", 5)))
        if m is None:
            raise Refused("no answer")
        return {"msg": m}

    def cmd_bye(self, c):
        self._seal_send({"t": "bye"})
        return {}

    def cmd_resume(self, c):
        self._seal_send(struct.pack(">Q", self.active.recv.seq), kind=2)
        return {}

    def cmd_ping(self, c):
        """n round trips of a bare data frame to the laptop's side and back, each in ms."""
        out = []
        for _ in range(int(c.get("n", 1))):
            t0 = time.perf_counter()
            self._send_relay("data", b"\0" * 16)
            f = self._frame(lambda f: f.get("t") == "wb.relay" and f.get("k") == "data", 5)
            if f is None:
                raise Refused("no answer")
            out.append((time.perf_counter() - t0) * 1000)
        return {"ms": out}

    def cmd_drain(self, c):
        """n data messages of type t opened (or, with raw, n data frames only counted): the rate, and
        the latency from each message's "ts" (Unix seconds) to its arrival."""
        n, raw = int(c["n"]), bool(c.get("raw"))
        lat, t0, got = [], None, 0
        while got < n:
            if raw:
                f = self._frame(lambda f: f.get("t") == "wb.relay" and f.get("k") == "data", 10)
                if f is None:
                    break
            else:
                m = self._msg(c.get("t", "*"), 10)
                if m is None:
                    break
                if "ts" in m:
                    lat.append((time.time() - m["ts"]) * 1000)
            if t0 is None:
                t0 = time.perf_counter()
            got += 1
        secs = max(1e-9, time.perf_counter() - (t0 or time.perf_counter()))
        lat.sort()
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else 0
        return {"got": got, "per_s": (got - 1) / secs if got > 1 else 0, "p50_ms": pick(0.5), "p99_ms": pick(0.99)}

    def cmd_bio(self, c):
        msg = BIO_LABEL + c["nonce"].encode() + b"\0" + b64u(self.s_pub).encode()
        sig = self._sig(msg)
        if c.get("bad"):
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        if c.get("send", True):
            self._seal_send({"t": "bio.proof", "nonce": c["nonce"], "sig": sig.hex()})
        return {"sig": sig.hex()}

    def cmd_signed(self, c):
        if self.action_key is None:
            raise Refused("no action key")
        text = ACT_LABEL + c["label"].encode() + b"\n" + "\n".join(c.get("fields", [])).encode()
        msg = dict(c["msg"])
        msg["mac"] = hmac.new(self.action_key, text, hashlib.sha256).hexdigest()
        if c.get("chip"):
            msg["chip_sig"] = self._sig(text).hex()
        if c.get("send", True):
            self._seal_send(msg)
        return {"msg": msg}

    def cmd_release(self, c):
        d = c["draft"]
        nonce = c.get("nonce") or b64u(os.urandom(16))
        msg = {"t": "release", "id": c.get("id", "r-" + nonce[:8]), "sid": d.get("sid", ""),
               "seat_id": d.get("seat_id", ""), "draft_id": d["draft_id"],
               "sha256": c.get("sha256", d["sha256"]), "nonce": nonce}
        if "can_wait" in c:
            msg["can_wait"] = bool(c["can_wait"])
        fields = [msg["sid"], msg["seat_id"], msg["draft_id"], msg["sha256"], nonce]
        return self.cmd_signed({"msg": msg, "label": "release", "fields": fields, "chip": True,
                                "send": c.get("send", True)})

    def cmd_grant(self, c):
        a = c["ask"]
        nonce = c.get("nonce") or b64u(os.urandom(16))
        ttl = int(c.get("ttl_s", a.get("ttl_s", 600)))
        msg = {"t": "read.grant", "id": c.get("id", "g-" + nonce[:8]), "sid": a.get("sid", ""),
               "ask_id": a["ask_id"], "level": c.get("level", a.get("level", "")), "ttl_s": ttl,
               "nonce": nonce}
        fields = [msg["sid"], msg["ask_id"], msg["level"], str(ttl), nonce]
        return self.cmd_signed({"msg": msg, "label": "read.grant", "fields": fields, "chip": True,
                                "send": c.get("send", True)})

    def cmd_recv_all(self, c):
        deadline = time.time() + float(c.get("timeout", 0))
        while True:
            left = deadline - time.time()
            if left <= 0:
                break
            f = self._frame(lambda f: f.get("t") == "wb.relay" and f.get("k") == "data", left)
            if f is None:
                break
            self._take_record(base64.b64decode(f.get("ct", "")))
        got, self.msgs = self.msgs, []
        return {"msgs": got}

    # ---- Watch live ---------------------------------------------------------------------------------

    def cmd_watch_frames(self, c):
        task, count = c["task_id"], int(c.get("count", 1))
        deadline = time.time() + float(c.get("timeout", 5))
        ack, keep, probe = bool(c.get("ack", False)), c.get("jpeg", True), c.get("probe", [])
        parts = {}  # seq -> {part: data}
        out = []
        while len(out) < count:
            m = self._msg("watch.frame", max(0.0, deadline - time.time()))
            if m is None:
                break
            if m.get("task_id") != task or m.get("t") != "watch.frame":
                continue
            seq, n = int(m["seq"]), int(m.get("parts", 1))
            if not (1 <= n <= 4) or not (0 <= int(m.get("part", 0)) < n):
                raise Refused("bad frame part")
            got = parts.setdefault(seq, {})
            got[int(m.get("part", 0))] = m["data"]
            if len(got) < n:
                continue
            del parts[seq]
            jpeg = base64.b64decode("".join(got[i] for i in range(n)), validate=True)
            f = {"seq": seq, "w": m["w"], "h": m["h"], "at": time.time(), "parts": n, "bytes": len(jpeg)}
            if ack:
                self._seal_send({"t": "watch.frame_ack", "task_id": task, "seq": seq})
            if probe:
                f["decoded"], f["probe"] = jpeg_probe(jpeg, probe)
            if keep:
                f["jpeg_b64"] = base64.b64encode(jpeg).decode()
            out.append(f)
        return {"frames": out}

    def cmd_box_open(self, c):
        data = c["data"]
        # Either alphabet, padded or not: the hub hands frames on in unpadded base64url.
        sealed = base64.urlsafe_b64decode(data + "=" * (-len(data) % 4))
        if len(sealed) < 32 + 24 + 16:
            raise Refused("short frame")
        eph, nonce, ct = sealed[:32], sealed[32:56], sealed[56:]
        shared = dh(self.s_priv, eph)
        key = hkdf_expand(hkdf_extract(eph + self.s_pub, shared), WATCH_FRAME, 32)
        ad = WATCH_FRAME + b"|" + c["task_id"].encode() + b"|" + str(int(c["seq"])).encode()
        return {"plain": aead_open(key, nonce, ad, ct).hex()}

    def cmd_approve(self, c):
        if self.action_key is None:
            raise Refused("no action key")
        nonce = c.get("nonce") or b64u(os.urandom(18))
        note = c.get("note", "")
        note_hash = hashlib.sha256(note.encode()).hexdigest() if note else ""
        fields = ["watch", c["ref_kind"], c["task_id"], c["ref"], c.get("digest", ""), c["decision"], nonce,
                  note_hash]
        text = WATCH_ACTION + b"".join(b"\n" + f.encode() for f in fields)
        msg = {"t": "watch.approve", "id": c.get("id", "wa-" + nonce[:8]), "task_id": c["task_id"],
               "ref_kind": c["ref_kind"], "ref": c["ref"], "digest": c.get("digest", ""),
               "decision": c["decision"], "nonce": nonce}
        if note:
            msg["note"] = note
        mac = hmac.new(self.action_key, text, hashlib.sha256).digest()
        if c.get("bad_mac"):
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        msg["mac"] = mac.hex()
        if c.get("chip", c["decision"] == "allow"):
            msg["chip_sig"] = self._sig(text)[:int(c.get("sig_len", 64))].hex()
        self._seal_send(msg)
        return {"msg": msg}

    def cmd_sas_table(self, c):
        return {"table": SAS_EMOJI}

    def cmd_chan(self, c):
        if self.active is None:
            raise Refused("no channel")
        d, r = self.active.send, self.active.recv
        return {"send_epoch": d.epoch, "send_seq": d.seq, "recv_epoch": r.epoch, "recv_seq": r.seq}

    def cmd_hold_acks(self, c):
        self.hold = bool(c.get("on", True))
        return {}

    def cmd_sign(self, c):
        der = self.chip.sign(bytes.fromhex(c["hex"]), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return {"sig": (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex(), "der": der.hex()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay")
    ap.add_argument("--ca")
    ap.add_argument("--token", default="")
    ap.add_argument("--state")
    args = ap.parse_args()
    phone = Phone(args)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            c = json.loads(line)
            name = c.get("cmd", "")
            if name == "quit":
                print(json.dumps({"ok": True}), flush=True)
                return
            fn = getattr(phone, "cmd_" + name, None)
            if fn is None:
                raise Refused("unknown command")
            out = fn(c)
            out["ok"] = True
        except Refused as e:
            out = {"ok": False, "error": str(e)}
        except Exception as e:  # a bad argument from the driver
            out = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
