#!/usr/bin/python3
# An independent reading of the picture cache's file formats, with python3-cryptography (HKDF, HMAC)
# and python3-nacl (XChaCha20-Poly1305). Arguments are hexadecimal unless named otherwise.
#
#   subkeys DATAKEY                     -> name seal index (hex, one line)
#   name NAMEKEY CLASS FIRST SECOND     -> entry name (FIRST and SECOND hex)
#   open MAGIC KEY FILE AD              -> plaintext hex, or exit 1 (AD is hex of the ASCII text)
#   seal MAGIC KEY NONCE PLAIN AD       -> file hex
#   entry SEALKEY NAME FILE             -> class mime width height picture-hex, or exit 1
#
# Several commands may be given at once, separated by "--"; each answers one line, "ERR" when it
# refused (python's start-up is the slow part of a run).
import hmac
import hashlib
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)

CONTEXTS = (b"quivpix-name-v1", b"quivpix-seal-v1", b"quivpix-index-v1")
ENTRY_LABEL = b"quivpix-ent1"


def hkdf(key, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(key)


def open_file(magic, key, data, ad):
    if len(data) < len(magic) + 40 or data[:len(magic)] != magic:
        raise ValueError("does not open")
    nonce = data[len(magic):len(magic) + 24]
    return crypto_aead_xchacha20poly1305_ietf_decrypt(data[len(magic) + 24:], ad, nonce, key)


def main(argv):
    op, args = argv[0], [bytes.fromhex(a) for a in argv[1:]] if argv[0] != "name" else argv[1:]
    if op == "subkeys":
        print(" ".join(hkdf(args[0], c).hex() for c in CONTEXTS))
    elif op == "name":
        key, cls, first, second = bytes.fromhex(args[0]), args[1].encode(), bytes.fromhex(args[2]), bytes.fromhex(args[3])
        msg = cls + struct.pack(">I", len(first)) + first + struct.pack(">I", len(second)) + second
        print(hmac.new(key, msg, hashlib.sha256).digest()[:16].hex())
    elif op == "open":
        magic, key, data, ad = args
        print(open_file(magic, key, data, ad).hex())
    elif op == "seal":
        magic, key, nonce, plain, ad = args
        print((magic + nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, nonce, key)).hex())
    elif op == "entry":
        key, name, data = args
        plain = open_file(b"QVpe\x01", key, data, ENTRY_LABEL + b"|" + name)
        ver, cls, mime, _, w, h, n = struct.unpack(">BcBBIII", plain[:16])
        if ver != 1 or n == 0 or n > len(plain) - 16:
            raise ValueError("bad head")
        print(cls.decode(), mime, w, h, plain[16:16 + n].hex(), len(plain))
    else:
        raise SystemExit(2)


if __name__ == "__main__":
    commands, cur = [], []
    for a in sys.argv[1:]:
        if a == "--":
            commands.append(cur)
            cur = []
        else:
            cur.append(a)
    commands.append(cur)
    failed = False
    for c in commands:
        try:
            main(c)
        except Exception:
            if len(commands) == 1:
                sys.exit(1)
            print("ERR")
    sys.stdout.flush()
