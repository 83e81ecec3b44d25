#!/usr/bin/env python3
"""The face's layering check over small trees: it passes one that keeps the layers and refuses one
with an import pointing up, one with a circle, and the other ways a tree can break them, each with
a line naming the file and what it may use."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "face_layers.py")

# A tree that keeps the layers: each file imports its own layer or lower, peers each other.
GOOD = {
    "contract.gen.ts": "export type Reason = \"busy\";\n",
    "copy/copy.ts": "import type { Reason } from \"../contract.gen\";\nexport const x = 1;\n",
    "client/route.ts": "export type WindowName = \"panel\";\n",
    "client/client.ts": "import { x } from \"../copy/copy\";\nexport function call() {}\nexport function faceLog() {}\n",
    "stores/calls.ts": "import { call } from \"../client/client\";\nimport type { WindowName } from \"../client/route\";\n",
    "ui/HoldButton.tsx": "import { call } from \"../client/client\";\n",
    "chat/Turn.tsx": "import { faceLog } from \"../client/client\";\nimport \"../stores/calls\";\nexport const a = 1;\n",
    "people/Row.tsx": "import { a } from \"../chat/Turn\";\n",
    "rooms/props.ts": "import type { WindowName } from \"../client/route\";\n",
    "rooms/registry.ts": "export const ROOMS = [() => import(\"./home\"), () => import(\"../views/Settings\")];\n",
    "rooms/home.tsx": "import type { RoomProps } from \"./props\";\n",
    "views/Settings.tsx": "import type { RoomProps } from \"../rooms/props\";\n",
    "frames/Panel.tsx": "import { ROOMS } from \"../rooms/registry\";\n",
    "main.tsx": "import \"./frames/Panel\";\n",
    # Tests may reach anything.
    "stores/calls.test.ts": "import \"../frames/Panel\";\n",
}

CASES = [
    ("an import up", {"stores/calls.ts": "import { x } from \"../frames/route\";\n", "frames/route.ts": ""},
     "bad layering: stores/calls.ts:1 may not import frames/route.ts; stores may use contract, copy, client"),
    ("a type-only import up", {"copy/errors.ts": "import type { FaceErrorKind } from \"../client/errors\";\n",
                               "client/errors.ts": ""},
     "bad layering: copy/errors.ts:1 may not import client/errors.ts; copy may use contract"),
    ("a lazy import up", {"ui/Lazy.tsx": "const p = () => import(\"../views/Settings\");\n"},
     "bad layering: ui/Lazy.tsx:1 may not import views/Settings.tsx"),
    ("a circle", {"rooms/registry.ts": "import type { RoomProps } from \"./home\";\n"
                                       "export const ROOMS = [() => import(\"./home\")];\n",
                  "rooms/home.tsx": "import { ROOMS } from \"./registry\";\nexport interface RoomProps {}\n"},
     "bad layering: a circle of imports: rooms/registry.ts -> rooms/home.tsx -> rooms/registry.ts"),
    ("a folder without its line", {"widgets/Knob.tsx": ""},
     "bad layering: src/widgets/ has no line in testing/layout/face_layers.py"),
    ("a component calling the daemon", {"chat/Send.tsx": "import { call, faceLog } from \"../client/client\";\n"},
     "bad layering: chat/Send.tsx:1 calls the daemon itself (call from client/client.ts)"),
]


def run(tree):
    with tempfile.TemporaryDirectory() as d:
        for rel, text in tree.items():
            path = os.path.join(d, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, d], capture_output=True, text=True)
        return p.returncode, p.stdout


def main():
    failed = []
    rc, out = run(GOOD)
    if rc != 0:
        failed.append(f"a tree that keeps the layers was refused:\n{out}")
    for name, edit, want in CASES:
        rc, out = run({**GOOD, **edit})
        if rc != 1 or want not in out:
            failed.append(f"{name}: exit {rc}, wanted a line with\n  {want}\ngot\n{out}")
    print("\n".join(failed) if failed else f"the layering check passes a good tree and refuses {len(CASES)} bad ones")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
