#!/usr/bin/python3
"""Known-answer vectors for the keys package, from implementations independent of ours.

    make_vectors.py [--out vectors.json]          write the vectors (deterministic)
    make_vectors.py open-box NONCE PEER_PUB OWN_PRIV BOX
    make_vectors.py open-secretbox NONCE KEY BOX
    make_vectors.py open-aead NONCE KEY AD_HEX SEALED
    make_vectors.py seal-to PUB MSG
    make_vectors.py open-keyring TEXT ATOM GEN VERSION AMK   (prints the plain keyring's hex)
    make_vectors.py verify SIG MSG PUB                       (exit status 0 when valid)

Every byte argument and output is hexadecimal. Sources: hashlib (BLAKE2b, SHA-256, HMAC),
python3-cryptography (X25519, Ed25519, ChaCha20-Poly1305, HKDF), a pure-Python HChaCha20 for the
XChaCha20 construction, and python3-nacl (XSalsa20-Poly1305 boxes and secret boxes). Where two of
them can compute the same value the script checks that they agree.
"""

import hashlib
import hmac
import json
import struct
import sys

import nacl.bindings as nb
import nacl.public
import nacl.secret
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

# The package's labels (internal/keys/primitives.h and keyring.h).
SIGN_LABEL = b"quivsign"
KEYRING_LABEL = b"quivring"
PICTURE_LABEL = b"quivpics"
KEYRING_AD_LABEL = "quivkeyring."

M32 = 0xFFFFFFFF


def k(i, n=32):
    """A fixed test value: the first n bytes of SHA-256("quiv test vector <i>")."""
    return hashlib.sha256(b"quiv test vector %d" % i).digest()[:n]


def hx(b):
    return b.hex()


# ---- primitives from the independent sources ---------------------------------------------------

def kdf(length, subkey_id, context, master):
    assert len(context) == 8 and len(master) == 32 and 16 <= length <= 64
    return hashlib.blake2b(b"", digest_size=length, key=master,
                           salt=struct.pack("<Q", subkey_id) + bytes(8), person=context + bytes(8)).digest()


def _rotl(v, c):
    return ((v << c) & M32) | (v >> (32 - c))


def _qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M32; s[d] ^= s[a]; s[d] = _rotl(s[d], 16)
    s[c] = (s[c] + s[d]) & M32; s[b] ^= s[c]; s[b] = _rotl(s[b], 12)
    s[a] = (s[a] + s[b]) & M32; s[d] ^= s[a]; s[d] = _rotl(s[d], 8)
    s[c] = (s[c] + s[d]) & M32; s[b] ^= s[c]; s[b] = _rotl(s[b], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _qr(s, 0, 4, 8, 12); _qr(s, 1, 5, 9, 13); _qr(s, 2, 6, 10, 14); _qr(s, 3, 7, 11, 15)
        _qr(s, 0, 5, 10, 15); _qr(s, 1, 6, 11, 12); _qr(s, 2, 7, 8, 13); _qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_seal(pt, ad, nonce, key):
    sub = hchacha20(key, nonce[:16])
    out = ChaCha20Poly1305(sub).encrypt(bytes(4) + nonce[16:], pt, ad)
    assert out == nb.crypto_aead_xchacha20poly1305_ietf_encrypt(pt, ad, nonce, key)
    return out


def xchacha_open(sealed, ad, nonce, key):
    sub = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(sub).decrypt(bytes(4) + nonce[16:], sealed, ad)


def x25519_public(priv):
    pub = X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert pub == bytes(nacl.public.PrivateKey(priv).public_key)
    return pub


def box(msg, nonce, peer_pub, own_priv):
    return nacl.public.Box(nacl.public.PrivateKey(own_priv), nacl.public.PublicKey(peer_pub)).encrypt(
        msg, nonce).ciphertext


def box_open(b, nonce, peer_pub, own_priv):
    return nacl.public.Box(nacl.public.PrivateKey(own_priv), nacl.public.PublicKey(peer_pub)).decrypt(b, nonce)


def secretbox(msg, nonce, key):
    return nacl.secret.SecretBox(key).encrypt(msg, nonce).ciphertext


def sealed_box(msg, recipient_pub, eph_priv):
    """crypto_box_seal with a chosen ephemeral key, so the output is fixed."""
    eph_pub = x25519_public(eph_priv)
    nonce = hashlib.blake2b(eph_pub + recipient_pub, digest_size=24).digest()
    return eph_pub + box(msg, nonce, recipient_pub, eph_priv)


def ed25519(seed):
    sk = Ed25519PrivateKey.from_private_bytes(seed)
    pub = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return sk, pub


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=info).derive(ikm)


def hkdf_expand(prk, info, length):
    out = HKDFExpand(algorithm=hashes.SHA256(), length=length, info=info).derive(prk)
    # RFC 5869 by hand, as a second opinion.
    t, okm, i = b"", b"", 1
    while len(okm) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        okm += t
        i += 1
    assert okm[:length] == out
    return out


def keyring_ad(atom, gen, version):
    return "%s%d.%d.%d" % (KEYRING_AD_LABEL, atom, gen, version)


def b64(b):
    import base64
    return base64.b64encode(b).decode()


def plain_keyring(priv, pub, ctx, health, created):
    obj = {"v": 1, "privateKeyB64": b64(priv), "publicKeyB64": b64(pub),
           "contextKeyB64": b64(ctx) if ctx is not None else None,
           "healthKeyB64": b64(health), "created": created}
    return json.dumps(obj, separators=(",", ":"))


def seal_keyring(plain_bytes, atom, gen, version, amk, nonce):
    key = kdf(32, 1, KEYRING_LABEL, amk)
    return b64(nonce + xchacha_seal(plain_bytes, keyring_ad(atom, gen, version).encode(), nonce, key))


# ---- the vectors ---------------------------------------------------------------------------------

def vectors():
    v = {}

    v["kdf"] = []
    for length, sid, ctx, key in [(32, 1, SIGN_LABEL, k(1)), (32, 1, KEYRING_LABEL, k(1)),
                                  (32, 1, PICTURE_LABEL, k(2)), (16, 0, b"abcdefgh", k(3)),
                                  (64, 2**64 - 1, b"~ !{}xyz", k(4)), (24, 12345678901234, b"        ", k(5))]:
        out = kdf(length, sid, ctx, key)
        assert out == nb.crypto_generichash_blake2b_salt_personal(
            b"", digest_size=length, key=key, salt=struct.pack("<Q", sid) + bytes(8), person=ctx + bytes(8))
        v["kdf"].append({"len": length, "id": str(sid), "context": ctx.decode(), "key": hx(key), "out": hx(out)})

    v["aead"] = []
    for i, (pt, ad) in enumerate([(b"", ""), (b"hello keyring", "quivkeyring.1.2.1"),
                                  (bytes(range(256)) * 4, " !~"), (b"x" * 63, "")]):
        key, nonce = k(10 + i), k(20 + i, 24)
        ct = xchacha_seal(pt, ad.encode(), nonce, key)
        assert xchacha_open(ct, ad.encode(), nonce, key) == pt
        v["aead"].append({"key": hx(key), "nonce": hx(nonce), "ad": ad, "pt": hx(pt), "ct": hx(ct)})

    v["box"] = []
    for i, msg in enumerate([b"", b"a direct message", bytes(range(256)) * 8]):
        a, b = k(30 + i), k(40 + i)
        nonce = k(50 + i, 24)
        bx = box(msg, nonce, x25519_public(b), a)
        assert box_open(bx, nonce, x25519_public(a), b) == msg
        v["box"].append({"a_priv": hx(a), "a_pub": hx(x25519_public(a)), "b_priv": hx(b),
                         "b_pub": hx(x25519_public(b)), "nonce": hx(nonce), "msg": hx(msg), "box": hx(bx)})

    v["secretbox"] = []
    for i, msg in enumerate([b"", b"a room body", bytes(range(256)) * 16]):
        key, nonce = k(60 + i), k(70 + i, 24)
        v["secretbox"].append({"key": hx(key), "nonce": hx(nonce), "msg": hx(msg), "box": hx(secretbox(msg, nonce, key))})

    v["sealed"] = []
    for i, msg in enumerate([b"x", b"the account master key, sealed to a one-time key"]):
        priv = k(80 + i)
        pub = x25519_public(priv)
        s = sealed_box(msg, pub, k(90 + i))
        assert nb.crypto_box_seal_open(s, pub, priv) == msg
        v["sealed"].append({"priv": hx(priv), "pub": hx(pub), "msg": hx(msg), "sealed": hx(s)})

    v["x25519"] = [{"priv": hx(k(100 + i)), "pub": hx(x25519_public(k(100 + i)))} for i in range(3)]

    v["ed25519"] = []
    for i, msg in enumerate([b"", b"sign me", bytes(range(200))]):
        seed = k(110 + i)
        sk, pub = ed25519(seed)
        sig = sk.sign(msg)
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        v["ed25519"].append({"seed": hx(seed), "pub": hx(pub), "priv": hx(seed + pub), "msg": hx(msg), "sig": hx(sig)})

    v["derive_sign"] = []
    for i in range(2):
        amk = k(120 + i)
        seed = kdf(32, 1, SIGN_LABEL, amk)
        v["derive_sign"].append({"amk": hx(amk), "seed": hx(seed), "pub": hx(ed25519(seed)[1])})

    v["fingerprint"] = [{"in": hx(x), "out": hashlib.sha256(x).hexdigest()[:16]}
                        for x in [b"", b"abc", k(130)]]
    v["sha256"] = [{"in": hx(x), "out": hashlib.sha256(x).hexdigest()} for x in [b"", b"abc", bytes(1000)]]
    v["hmac"] = [{"key": hx(key), "data": hx(data), "mac": hmac.new(key, data, hashlib.sha256).hexdigest()}
                 for key, data in [(b"", b""), (b"key", b"The quick brown fox jumps over the lazy dog"),
                                   (bytes(100), b"long key")]]
    v["hkdf"] = []
    for ikm, salt, info, length in [
            (bytes([0x0B] * 22), bytes(range(13)), bytes(range(0xF0, 0xFA)), 42),  # RFC 5869 case 1
            (bytes([0x0B] * 22), b"", b"", 42),                                  # RFC 5869 case 3
            (b"socket token", b"", b"quivlets witness key v1!", 32),
            (k(140), k(141), b"info", 255 * 32 // 4)]:
        v["hkdf"].append({"ikm": hx(ikm), "salt": hx(salt), "info": hx(info), "len": length,
                          "okm": hx(hkdf(ikm, salt, info, length))})
    v["hkdf_expand"] = [{"prk": hx(prk), "info": hx(info), "len": length, "okm": hx(hkdf_expand(prk, info, length))}
                        for prk, info, length in [(k(150), b"", 64), (k(151), b"i2r chain", 48), (k(152), b"x", 1)]]
    v["blake2b"] = []
    for data, length, key, salt, person in [(b"", 64, b"", b"", b""), (b"abc", 24, b"", b"", b""),
                                            (k(160), 32, k(161), k(162, 16), k(163, 16)), (b"x", 1, b"k", b"", b"")]:
        out = hashlib.blake2b(data, digest_size=length, key=key, salt=salt, person=person).digest()
        v["blake2b"].append({"data": hx(data), "len": length, "key": hx(key), "salt": hx(salt),
                             "personal": hx(person), "out": hx(out)})

    # The account's record and keyring.
    priv, ctx, health = k(200), k(201), k(202)
    pub = x25519_public(priv)
    amk = k(203)
    atom, gen, version = 4242, 3, 1
    created = "2025-01-02T03:04:05Z"
    nonce = k(204, 24)
    plain = plain_keyring(priv, pub, ctx, health, created)
    text = seal_keyring(plain.encode(), atom, gen, version, amk, nonce)
    plain_noctx = plain_keyring(priv, pub, None, health, 'made "by" \\ phone')
    nonce2 = k(205, 24)
    text_noctx = seal_keyring(plain_noctx.encode(), atom, gen, version, amk, nonce2)
    sign_seed = kdf(32, 1, SIGN_LABEL, amk)
    v["keyring"] = {
        "priv": hx(priv), "pub": hx(pub), "context": hx(ctx), "health": hx(health), "created": created,
        "amk": hx(amk), "atom": atom, "gen": gen, "version": version, "ad": keyring_ad(atom, gen, version),
        "key": hx(kdf(32, 1, KEYRING_LABEL, amk)), "nonce": hx(nonce), "plain": plain, "text": text,
        "noctx_created": 'made "by" \\ phone', "noctx_nonce": hx(nonce2), "noctx_plain": plain_noctx,
        "noctx_text": text_noctx, "sign_pub": hx(ed25519(sign_seed)[1]),
        "picture_key": hx(kdf(32, 1, PICTURE_LABEL, priv)),
    }

    def field(name, value):
        return '"%s":%s' % (name, value)

    P, U, C, H = ('"%s"' % b64(x) for x in (priv, pub, ctx, health))
    base = [field("v", "1"), field("privateKeyB64", P), field("publicKeyB64", U), field("contextKeyB64", C),
            field("healthKeyB64", H), field("created", '"%s"' % created)]

    def obj(fields):
        return "{" + ",".join(fields) + "}"

    def repl(name, value):
        return obj([field(name, value) if f.startswith('"%s":' % name) else f for f in base])

    other_pub = x25519_public(k(206))
    cases = [
        ("canonical", obj(base), True, True),
        ("context_null", repl("contextKeyB64", "null"), True, False),
        ("context_null_spaced", repl("contextKeyB64", " null "), True, False),
        ("v_float", repl("v", "1.0"), True, True),
        ("v_exponent", repl("v", "1e0"), True, True),
        ("v_two", repl("v", "2"), False, None),
        ("v_string", repl("v", '"1"'), False, None),
        ("seventh_key", obj(base + [field("extra", "0")]), False, None),
        ("no_context_key", obj([f for f in base if not f.startswith('"contextKeyB64"')]), False, None),
        ("short_key", repl("healthKeyB64", '"%s"' % b64(bytes(31))), False, None),
        ("created_65", repl("created", '"%s"' % ("x" * 65)), False, None),
        ("created_64", repl("created", '"%s"' % ("x" * 64)), True, True),
        ("created_empty", repl("created", '""'), False, None),
        ("created_control_escape", repl("created", '"a\\u0001b"'), False, None),
        ("created_escaped_non_ascii", repl("created", '"caf\\u00e9"'), False, None),
        ("raw_non_ascii", repl("created", '"caf\xe9"'), False, None),
        ("escaped_slash", repl("publicKeyB64", U.replace("/", "\\/")), True, True),
        ("key_with_line_break", repl("publicKeyB64", U[:-1] + '\\n"'), False, None),
        ("upper_case_name", obj([f.replace('"v":', '"V":') for f in base]), False, None),
        ("pretty", "{\n  " + ",\n  ".join(f.replace(":", ": ", 1) for f in base) + "\n}\n", True, True),
        ("trailing_brace", obj(base) + "}", True, True),
        ("trailing_bracket", obj(base) + " ]", True, True),
        ("trailing_value", obj(base) + " {}", False, None),
        ("trailing_number", obj(base) + "1", False, None),
        ("top_null", "null", False, None),
        ("top_array", "[" + obj(base) + "]", False, None),
        ("duplicate_last_wins", obj(base + [field("created", '"second"')]), True, True),
        ("duplicate_last_bad", obj(base + [field("created", '""')]), False, None),
        ("mismatched_pair", repl("publicKeyB64", '"%s"' % b64(other_pub)), True, True),
        ("truncated", obj(base)[:-1], False, None),
    ]
    v["keyring_cases"] = []
    for i, (name, plain_text, opens, has_ctx) in enumerate(cases):
        raw = plain_text.encode("latin-1")
        n = k(300 + i, 24)
        v["keyring_cases"].append({"name": name, "plain": hx(raw), "opens": opens, "has_context": has_ctx,
                                   "text": seal_keyring(raw, atom, gen, version, amk, n)})
    return v


def main(argv):
    if len(argv) >= 1 and argv[0] in ("open-box", "open-secretbox", "open-aead", "seal-to", "open-keyring",
                                      "verify"):
        cmd, args = argv[0], argv[1:]
        try:
            if cmd == "open-box":
                nonce, peer, own, b = (bytes.fromhex(a) for a in args)
                print(box_open(b, nonce, peer, own).hex())
            elif cmd == "open-secretbox":
                nonce, key, b = (bytes.fromhex(a) for a in args)
                print(nacl.secret.SecretBox(key).decrypt(b, nonce).hex())
            elif cmd == "open-aead":
                nonce, key, ad, sealed = (bytes.fromhex(a) for a in args)
                print(xchacha_open(sealed, ad, nonce, key).hex())
            elif cmd == "seal-to":
                pub, msg = (bytes.fromhex(a) for a in args)
                print(nacl.public.SealedBox(nacl.public.PublicKey(pub)).encrypt(msg).hex())
            elif cmd == "open-keyring":
                import base64
                text, atom, gen, version, amk = args[0], int(args[1]), int(args[2]), int(args[3]), bytes.fromhex(args[4])
                raw = base64.b64decode(text, validate=True)
                key = kdf(32, 1, KEYRING_LABEL, amk)
                print(xchacha_open(raw[24:], keyring_ad(atom, gen, version).encode(), raw[:24], key).hex())
            elif cmd == "verify":
                sig, msg, pub = (bytes.fromhex(a) for a in args)
                Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        except Exception as e:  # a refusal is the answer, not a crash
            print("refused: %s" % type(e).__name__, file=sys.stderr)
            return 1
        return 0
    out = None
    if len(argv) == 2 and argv[0] == "--out":
        out = argv[1]
    text = json.dumps(vectors(), indent=1, sort_keys=True) + "\n"
    if out:
        with open(out, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
