#!/usr/bin/env python3
"""An independent reading of ss1 media objects, with PyNaCl's binding of libsodium's secret stream
(not the daemon's code): a 24-byte header, then 64 KiB pieces, each tagged "message" but the last,
which is tagged "final".

  open KEYHEX IN        prints the plain bytes of the sealed object in file IN as hex
  seal KEYHEX IN OUT    seals the plain bytes in file IN into file OUT

Exits non-zero when an object does not open.
"""
import sys

from nacl import bindings as b
from nacl.exceptions import CryptoError

CHUNK = 65536
ABYTES = b.crypto_secretstream_xchacha20poly1305_ABYTES
HEADER = b.crypto_secretstream_xchacha20poly1305_HEADERBYTES
TAG_MESSAGE = b.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE
TAG_FINAL = b.crypto_secretstream_xchacha20poly1305_TAG_FINAL


def open_object(key, data):
    state = b.crypto_secretstream_xchacha20poly1305_state()
    b.crypto_secretstream_xchacha20poly1305_init_pull(state, data[:HEADER], key)
    out, off, final = [], HEADER, False
    while off < len(data):
        if final:
            raise SystemExit("bytes after the final piece")
        chunk = data[off:off + CHUNK + ABYTES]
        off += len(chunk)
        try:
            piece, tag = b.crypto_secretstream_xchacha20poly1305_pull(state, chunk, None)
        except CryptoError:
            raise SystemExit("a piece does not open")
        if tag == TAG_FINAL:
            final = True
        elif tag != TAG_MESSAGE or len(piece) != CHUNK:
            raise SystemExit("a piece out of the framing")
        out.append(piece)
    if not final:
        raise SystemExit("no final piece")
    return b"".join(out)


def seal_object(key, plain):
    state = b.crypto_secretstream_xchacha20poly1305_state()
    out = [b.crypto_secretstream_xchacha20poly1305_init_push(state, key)]
    pieces = [plain[i:i + CHUNK] for i in range(0, len(plain), CHUNK)] or [b""]
    for i, piece in enumerate(pieces):
        tag = TAG_FINAL if i == len(pieces) - 1 else TAG_MESSAGE
        out.append(b.crypto_secretstream_xchacha20poly1305_push(state, piece, None, tag))
    return b"".join(out)


def main(argv):
    if len(argv) >= 3 and argv[0] == "open":
        with open(argv[2], "rb") as f:
            print(open_object(bytes.fromhex(argv[1]), f.read()).hex())
        return 0
    if len(argv) == 4 and argv[0] == "seal":
        with open(argv[2], "rb") as f:
            sealed = seal_object(bytes.fromhex(argv[1]), f.read())
        with open(argv[3], "wb") as f:
            f.write(sealed)
        return 0
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
