#!/usr/bin/python3
"""Known-answer vectors for the envelope package, from implementations independent of ours.

    make_vectors.py [--out vectors.json]          write the vectors (deterministic)
    make_vectors.py open-box NONCE PEER_PUB OWN_PRIV BOX     (prints the message's hex)
    make_vectors.py open-secretbox NONCE KEY BOX             (prints the message's hex)
    make_vectors.py open-ss1 KEY PATH                        (prints "<size> <sha256 hex>")

Byte arguments and outputs are hexadecimal. Sources: python3-nacl (boxes, secret boxes and
libsodium's secretstream) and, for the media stream, a second construction written here from
python3-cryptography's ChaCha20 and Poly1305 with a pure-Python HChaCha20; the script checks that
the two agree on every stream it writes. Exit status 1 means "does not open".
"""

import base64
import hashlib
import json
import struct
import sys

import nacl.bindings as nb
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.poly1305 import Poly1305

CHUNK = 65536
M32 = 0xFFFFFFFF


def k(i, n=32):
    """A fixed test value: the first n bytes of SHA-256("quiv envelope vector <i>")."""
    return hashlib.sha256(b"quiv envelope vector %d" % i).digest()[:n]


def filler(size, seed):
    """size bytes: SHA-256("ss1 fill <seed> <i>") for i = 0, 1, ... concatenated."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += hashlib.sha256(b"ss1 fill %d %d" % (seed, i)).digest()
        i += 1
    return bytes(out[:size])


def b64(b):
    return base64.b64encode(b).decode()


# ---- A second ss1 construction ------------------------------------------------------------------

def _rotl(v, c):
    return ((v << c) & M32) | (v >> (32 - c))


def _qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M32; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & M32; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _qr(s, 0, 4, 8, 12); _qr(s, 1, 5, 9, 13); _qr(s, 2, 6, 10, 14); _qr(s, 3, 7, 11, 15)
        _qr(s, 0, 5, 10, 15); _qr(s, 1, 6, 11, 12); _qr(s, 2, 7, 8, 13); _qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def chacha_xor(key, nonce12, counter, data):
    enc = Cipher(algorithms.ChaCha20(key, struct.pack("<I", counter) + nonce12), mode=None).encryptor()
    return enc.update(data)


class Stream:
    """crypto_secretstream_xchacha20poly1305 without additional data, from its description."""

    def __init__(self, key, header):
        self.k = hchacha20(key, header[:16])
        self.counter = 1
        self.inonce = header[16:24]

    def _nonce(self):
        return struct.pack("<I", self.counter) + self.inonce

    def _mac(self, eblock, c):
        polykey = chacha_xor(self.k, self._nonce(), 0, bytes(32))
        p = Poly1305(polykey)
        p.update(eblock)
        p.update(c)
        # The construction pads with (piece length mod 16) zero bytes, not up to a multiple of 16.
        p.update(bytes(len(c) % 16))
        p.update(struct.pack("<QQ", 0, 64 + len(c)))
        return p.finalize()

    def _advance(self, mac):
        self.inonce = bytes(a ^ b for a, b in zip(self.inonce, mac[:8]))
        self.counter = (self.counter + 1) & M32
        assert self.counter != 0  # rekeying is never reached by this framing

    def push(self, m, tag):
        eblock = chacha_xor(self.k, self._nonce(), 1, bytes([tag]) + bytes(63))
        c = chacha_xor(self.k, self._nonce(), 2, m)
        mac = self._mac(eblock, c)
        self._advance(mac)
        return eblock[:1] + c + mac

    def pull(self, chunk):
        if len(chunk) <= 16:
            raise ValueError("short")
        block = chacha_xor(self.k, self._nonce(), 1, bytes(64))
        eblock = chunk[:1] + block[1:]
        tag = chunk[0] ^ block[0]
        c = chunk[1:-16]
        mac = self._mac(eblock, c)
        if not hmac_eq(mac, chunk[-16:]):
            raise ValueError("auth")
        m = chacha_xor(self.k, self._nonce(), 2, c)
        self._advance(mac)
        return m, tag


def hmac_eq(a, b):
    import hmac
    return hmac.compare_digest(a, b)


def ss1_seal_ours(pt, key, header):
    st = Stream(key, header)
    out = bytearray(header)
    pieces = [pt[i:i + CHUNK] for i in range(0, len(pt), CHUNK)] or [b""]
    for i, piece in enumerate(pieces):
        out += st.push(piece, 3 if i == len(pieces) - 1 else 0)
    return bytes(out)


def ss1_seal_nacl(pt, key, header):
    st = nb.crypto_secretstream_xchacha20poly1305_state()
    # init_pull builds from a given header exactly the state init_push builds from a random one.
    nb.crypto_secretstream_xchacha20poly1305_init_pull(st, header, key)
    out = bytearray(header)
    pieces = [pt[i:i + CHUNK] for i in range(0, len(pt), CHUNK)] or [b""]
    for i, piece in enumerate(pieces):
        tag = (nb.crypto_secretstream_xchacha20poly1305_TAG_FINAL if i == len(pieces) - 1
               else nb.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
        out += nb.crypto_secretstream_xchacha20poly1305_push(st, piece, None, tag)
    return bytes(out)


def ss1_seal(pt, key, header):
    a = ss1_seal_ours(pt, key, header)
    b = ss1_seal_nacl(pt, key, header)
    assert a == b, "the two ss1 constructions disagree"
    return a


def ss1_open(data, key):
    """The plaintext, or None: the framing's rules, with libsodium's pull checked against ours."""
    if len(key) != 32 or len(data) <= 40:
        return None
    ours = Stream(key, data[:24])
    st = nb.crypto_secretstream_xchacha20poly1305_state()
    nb.crypto_secretstream_xchacha20poly1305_init_pull(st, data[:24], key)
    out = bytearray()
    off = 24
    while off < len(data):
        chunk = data[off:off + CHUNK + 17]
        off += len(chunk)
        try:
            m, tag = ours.pull(chunk)
        except ValueError:
            return None
        m2, tag2 = nb.crypto_secretstream_xchacha20poly1305_pull(st, chunk, None)
        assert (m, tag) == (m2, tag2)
        if tag == 3:
            if off != len(data):
                return None
            return bytes(out + m)
        if tag != 0:
            return None
        out += m
    return None


# ---- Boxes ----------------------------------------------------------------------------------------

def x25519_public(priv):
    return nb.crypto_scalarmult_base(priv)


def box(msg, nonce, peer_pub, own_priv):
    return nb.crypto_box_easy(msg, nonce, peer_pub, own_priv) if hasattr(nb, "crypto_box_easy") else \
        nb.crypto_box(msg, nonce, peer_pub, own_priv)


def secretbox(msg, nonce, key):
    return nb.crypto_secretbox(msg, nonce, key)


# ---- The media descriptor ---------------------------------------------------------------------------

def ss1_csize(size):
    return size + 17 * max(1, -(-size // CHUNK)) + 24


def media_object(uri, key, size, mime):
    return {"gs_uri": uri, "enc": "ss1", "media_key": b64(key), "chunk": 65536, "size": size,
            "csize": ss1_csize(size), "mime_type": mime}


def descriptor_items():
    img = {"type": "image"}
    img.update(media_object("gs://quiv-media/media/u42/a1b2.bin", k(40), 123456, "image/jpeg"))
    img.update({"width": 640, "height": 480, "preview": b64(b"tiny preview bytes")})
    img["thumb"] = media_object("gs://quiv-media/media/u42/a1b2.thumb", k(41), 2048, "image/webp")
    voice = {"type": "audio"}
    voice.update(media_object("gs://quiv-media/media/u42/voice.bin", k(42), 0, "audio/mp4"))
    voice["duration_sec"] = 12.5
    f = {"type": "file"}
    f.update(media_object("gs://quiv-media/media/u42/f/report.bin", k(43), 65537, "application/pdf"))
    f.update({"duration_sec": 0, "name": "Quarterly report \u00e9t\u00e9.pdf"})
    return [img, voice, f]


def descriptor_text(nonce_b64, sender):
    d = {"v": 1, "bind": {"n": nonce_b64, "from": sender}, "items": descriptor_items()}
    return json.dumps(d, separators=(",", ":"), ensure_ascii=False)


def vectors():
    v = {}
    own_priv, peer_priv = k(1), k(2)
    own_pub, peer_pub = x25519_public(own_priv), x25519_public(peer_priv)
    dm = []
    for i, msg in enumerate([b"", b"hello", "caf\u00e9 \U0001F600 <b>&</b>".encode()]):
        nonce = k(10 + i, 24)
        bx = box(msg, nonce, peer_pub, own_priv)
        assert nb.crypto_box_open(bx, nonce, own_pub, peer_priv) == msg
        dm.append({"nonce": nonce.hex(), "message": msg.hex(), "content": b64(bx), "iv": b64(nonce)})
    v["dm"] = {"own_priv": own_priv.hex(), "own_pub": own_pub.hex(), "peer_priv": peer_priv.hex(),
               "peer_pub": peer_pub.hex(), "cases": dm}

    # A room key boxed from a sender to this account (own key pair), then room bodies under it.
    sender_priv = k(3)
    sender_pub = x25519_public(sender_priv)
    room_key = k(4)
    wrap_nonce = k(20, 24)
    enc_key = box(b64(room_key).encode(), wrap_nonce, own_pub, sender_priv)
    v["wrap"] = {"room_key": room_key.hex(), "encrypted_key": b64(enc_key), "iv": b64(wrap_nonce),
                 "sender_public_key": b64(sender_pub), "key_version": 3}
    room = []
    for i, msg in enumerate([b"", b"room body", "\u2028 line separators \u2029".encode()]):
        nonce = k(30 + i, 24)
        room.append({"nonce": nonce.hex(), "message": msg.hex(), "content": b64(secretbox(msg, nonce, room_key)),
                     "iv": b64(nonce), "ev": 3})
    v["room"] = room

    ss1 = []
    for i, size in enumerate([0, 1, 16, 65535, 65536, 65537, 3 * 65536 + 100]):
        key, header = k(50 + i), k(60 + i, 24)
        pt = filler(size, i)
        sealed = ss1_seal(pt, key, header)
        assert len(sealed) == ss1_csize(size)
        assert ss1_open(sealed, key) == pt
        case = {"key": key.hex(), "header": header.hex(), "size": size, "seed": i,
                "sealed_sha256": hashlib.sha256(sealed).hexdigest()}
        if len(sealed) <= 200:
            case["sealed"] = sealed.hex()
        ss1.append(case)
    v["ss1"] = ss1

    # Descriptor, sealed for the room, bound to the carrying body's nonce and sender.
    body_nonce = b64(k(70, 24))
    text = descriptor_text(body_nonce, "42")
    media_nonce = k(71, 24)
    v["descriptor"] = {"text": text, "bind_n": body_nonce, "bind_from": "42",
                       "sealed_c": b64(secretbox(text.encode(), media_nonce, room_key)),
                       "sealed_n": b64(media_nonce), "ev": 3}

    # A descriptor whose file name needs JSON escaping, boxed to the peer as a direct message's
    # sealed media: the wire text escapes only quotes (and what JSON must), writes <, > and & as they
    # are, and writes U+2028 and U+2029 as \u escapes.
    esc_name = 'say "hi" <b>&amp; \u2028\u2029 \U0001F600 \u00e9.pdf'
    esc_items = [{"type": "file"}]
    esc_items[0].update(media_object("gs://quiv-media/media/u7/esc.bin", k(44), 65536, "application/pdf"))
    esc_items[0]["name"] = esc_name
    esc_body_nonce = b64(k(75, 24))
    esc_text = json.dumps({"v": 1, "bind": {"n": esc_body_nonce, "from": "7"}, "items": esc_items},
                          separators=(",", ":"), ensure_ascii=False)
    esc_text = esc_text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    esc_nonce = k(74, 24)
    esc_box = box(esc_text.encode(), esc_nonce, peer_pub, own_priv)
    assert nb.crypto_box_open(esc_box, esc_nonce, own_pub, peer_priv) == esc_text.encode()
    v["dm_media"] = {"name": esc_name, "text": esc_text, "bind_n": esc_body_nonce, "bind_from": "7",
                     "nonce": esc_nonce.hex(), "c": b64(esc_box), "n": b64(esc_nonce), "ev": 7}

    quote = "the quoted line \u00a7"
    qn = k(72, 24)
    v["quote"] = {"text": quote, "content": b64(secretbox(quote.encode(), qn, room_key)), "iv": b64(qn), "ev": 3}

    gif_uri = "https://media.example.net/gifs/cat-dance.gif"
    gn = k(73, 24)
    v["gif"] = {"uri": gif_uri,
                "c": b64(secretbox(json.dumps({"URI": gif_uri}).encode(), gn, room_key)),
                "n": b64(gn), "ev": 3}
    return v


def main(argv):
    if len(argv) >= 1 and argv[0] == "open-box":
        nonce, peer_pub, own_priv, bx = (bytes.fromhex(a) for a in argv[1:5])
        try:
            print(nb.crypto_box_open(bx, nonce, peer_pub, own_priv).hex())
        except Exception:
            return 1
        return 0
    if len(argv) >= 1 and argv[0] == "open-secretbox":
        nonce, key, bx = (bytes.fromhex(a) for a in argv[1:4])
        try:
            print(nb.crypto_secretbox_open(bx, nonce, key).hex())
        except Exception:
            return 1
        return 0
    if len(argv) >= 1 and argv[0] == "open-ss1":
        key = bytes.fromhex(argv[1])
        with open(argv[2], "rb") as f:
            data = f.read()
        pt = ss1_open(data, key)
        if pt is None:
            return 1
        print(len(pt), hashlib.sha256(pt).hexdigest())
        return 0
    out = "vectors.json"
    if len(argv) == 2 and argv[0] == "--out":
        out = argv[1]
    elif argv:
        print(__doc__, file=sys.stderr)
        return 2
    with open(out, "w") as f:
        json.dump(vectors(), f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
