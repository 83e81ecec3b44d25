#!/usr/bin/env python3
"""Fails when a file of the face imports from a layer above its own, or when its imports make a circle.

    face_layers.py <the face's src folder>

A file's layer is its first folder under src/; every folder has its line below, and a folder that
has none is refused until it gets one. A file may import from its own layer, a lower one, or a peer
folder of the same layer. Type-only imports, re-exports and lazy `import()` all count: each ties the
importer to the file it names. Tests and benchmarks (*.test.*, *.bench.*) may reach anything.

Stores own the daemon's calls and events: a component (a .tsx file) binds a store's action and
does not take `call`, `on` or `onLinkUp` from the client itself, but for the two buttons whose press
or click is the call.
"""
import os
import re
import sys

# A line per folder: its layer, lowest first. Folders of one layer are peers and may use each other.
FOLDERS = [
    ("contract", 0),  # the generated files at src/ (*.gen.ts)
    ("copy", 1),
    ("client", 2),
    ("stores", 3),
    ("ui", 4),
    ("account", 5),
    ("calls", 5),
    ("cards", 5),
    ("chat", 5),
    ("drafts", 5),
    ("hands", 5),
    ("health", 5),
    ("memory", 5),
    ("people", 5),
    ("phone", 5),
    ("stream", 5),
    ("talk", 5),
    ("waiting", 5),
    ("workbench", 5),
    ("rooms", 6),
    ("views", 6),
    ("frames", 7),
    ("main", 8),  # src/main.tsx
]
# How a message names a layer of several folders.
GROUPS = {5: "features", 6: "pages"}
RANK = dict(FOLDERS)
LAYERS = [(GROUPS.get(r, ""), [f for f, fr in FOLDERS if fr == r]) for r in range(max(RANK.values()) + 1)]

# The client's ways to call and hear the daemon, and the components that may use them.
DAEMON = {"call", "on", "onLinkUp"}
CALLERS = {"ui/HoldButton.tsx", "ui/ActionButton.tsx"}
NAMED = re.compile(r"""\bimport\s+\{([^}]*)\}\s*from\s*["'](\.{1,2}/[^"']*)["']""", re.S)

IMPORT = re.compile(r"""(?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.{1,2}/[^"']*)["']""")
SKIPPED = re.compile(r"\.(test|bench)\.tsx?$")
SOURCE = (".ts", ".tsx", ".css")


def layer_of(rel):
    """The folder name a file of src/ belongs to, or None for a root file the check does not judge."""
    parts = rel.split("/")
    if len(parts) > 1:
        return parts[0]
    if rel.endswith(".gen.ts"):
        return "contract"
    if rel == "main.tsx":
        return "main"
    return None  # contract.check.ts: the negative compile checks, which only tsc reads


def may_use(folder):
    """The layers a folder may use, in a line a person can act on."""
    rank = RANK[folder]

    def named(r):
        title, folders = LAYERS[r]
        return folders[0] if len(folders) == 1 else f"the {title} ({', '.join(folders)})"

    used = [named(r) for r in range(rank)]
    peers = [f for f in LAYERS[rank][1] if f != folder]
    if peers:
        used.append(f"the other {LAYERS[rank][0]}" if len(peers) > 1 else peers[0])
    return ", ".join(used) if used else "nothing but itself"


def resolve(src, rel, spec):
    base = os.path.normpath(os.path.join(os.path.dirname(rel), spec)).replace(os.sep, "/")
    for cand in (base, base + ".ts", base + ".tsx", base + "/index.ts", base + "/index.tsx"):
        if os.path.isfile(os.path.join(src, cand)):
            return cand
    return None


def imports_of(path):
    out = []
    with open(path, encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            s = line.lstrip()
            if s.startswith("//") or s.startswith("*") or s.startswith("/*"):
                continue
            out.extend((n, m.group(1)) for m in IMPORT.finditer(line))
    return out


def check(src):
    files = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = sorted(d for d in dirnames if d != "node_modules")
        for name in sorted(filenames):
            if name.endswith(SOURCE):
                files.append(os.path.relpath(os.path.join(dirpath, name), src).replace(os.sep, "/"))
    bad = []
    unknown = sorted({layer_of(f) for f in files if layer_of(f) and layer_of(f) not in RANK})
    for folder in unknown:
        bad.append(f"bad layering: src/{folder}/ has no line in testing/layout/face_layers.py; "
                   f"give it its layer in FOLDERS")
    graph = {}
    for f in files:
        if SKIPPED.search(f) or f.endswith(".css"):
            continue
        mine = layer_of(f)
        if mine is None or mine not in RANK:
            continue
        edges = graph.setdefault(f, [])
        for n, spec in imports_of(os.path.join(src, f)):
            target = resolve(src, f, spec)
            if target is None:
                continue  # tsc names an import that leads nowhere
            edges.append(target)
            theirs = layer_of(target)
            if theirs is None or theirs not in RANK:
                continue
            if RANK[theirs] > RANK[mine]:
                bad.append(f"bad layering: {f}:{n} may not import {target}; {mine} may use {may_use(mine)}")
        if f.endswith(".tsx") and f not in CALLERS and mine != "main":
            bad.extend(calls_daemon(src, f))
    bad.extend(circles(graph))
    return bad


def calls_daemon(src, f):
    with open(os.path.join(src, f), encoding="utf-8") as fh:
        text = fh.read()
    out = []
    for m in NAMED.finditer(text):
        if resolve(src, f, m.group(2)) != "client/client.ts":
            continue
        names = {n.strip().split(" as ")[0].strip() for n in m.group(1).split(",")} & DAEMON
        if names:
            n = text.count("\n", 0, m.start()) + 1
            out.append(f"bad layering: {f}:{n} calls the daemon itself ({', '.join(sorted(names))} from "
                       f"client/client.ts); give the call to a store and bind its action (only stores, "
                       f"HoldButton and ActionButton use the client)")
    return out


def circles(graph):
    """Every circle once, each named by its files in import order."""
    found, seen, state, stack = [], set(), {}, []

    def visit(f):
        state[f] = "open"
        stack.append(f)
        for t in graph.get(f, []):
            if state.get(t) == "open":
                loop = stack[stack.index(t):]
                key = frozenset(loop)
                if key not in seen:
                    seen.add(key)
                    found.append("bad layering: a circle of imports: " + " -> ".join(loop + [t]) +
                                 "; move what both need into a file of its own that neither imports back")
            elif t not in state:
                visit(t)
        stack.pop()
        state[f] = "done"

    sys.setrecursionlimit(10000)
    for f in sorted(graph):
        if f not in state:
            visit(f)
    return found


def main():
    if len(sys.argv) != 2:
        print("usage: face_layers.py <the face's src folder>", file=sys.stderr)
        return 2
    bad = check(sys.argv[1])
    print("\n".join(bad) if bad else "the face's imports point down its layers, with no circle")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
