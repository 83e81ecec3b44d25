#!/usr/bin/python3
"""The context-key fixture of the Companion link's tests, from python3-nacl (independent of ours).

    make_context_fixture.py [--out context_fixture.json]

Writes a keyring (X25519 private and public key, context key, health key; hexadecimal) and a
context blob sealed with the context key as the server keeps it: base64 nonce, a colon, base64
secret box (XSalsa20-Poly1305, tag first) over a small JSON context. Deterministic.
"""

import base64
import hashlib
import json
import sys

import nacl.public
import nacl.secret


def seed(label):
    return hashlib.sha256(b"quivlets context fixture " + label).digest()


def main():
    out = "context_fixture.json"
    if len(sys.argv) == 3 and sys.argv[1] == "--out":
        out = sys.argv[2]
    private = nacl.public.PrivateKey(seed(b"private"))
    context_key = seed(b"context")
    health_key = seed(b"health")
    context = json.dumps({"name": "Asha", "city": "Pune", "likes": ["tea", "trains"]}, separators=(",", ":"))
    nonce = seed(b"nonce")[:24]
    box = nacl.secret.SecretBox(context_key).encrypt(context.encode(), nonce).ciphertext
    blob = base64.b64encode(nonce).decode() + ":" + base64.b64encode(box).decode()
    fixture = {
        "private_key": bytes(private).hex(),
        "public_key": bytes(private.public_key).hex(),
        "context_key": context_key.hex(),
        "context_key_b64": base64.b64encode(context_key).decode(),
        "health_key": health_key.hex(),
        "context": context,
        "blob": blob,
    }
    with open(out, "w") as f:
        json.dump(fixture, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
