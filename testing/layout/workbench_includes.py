#!/usr/bin/env python3
"""Fails when the workbench's phone link line or its Companion side includes the room or each other.

The room builds both and hands each the callbacks it needs; an include back into the room (or
across the two) would close the circle again."""
import re
import sys

DIR = "daemon/internal/families/workbench"
PARTS = {"wblink": {"wbroom", "wbcompanion"}, "wbcompanion": {"wbroom", "wblink"}}

root = sys.argv[1]
bad = []
for part, banned in sorted(PARTS.items()):
    for ext in ("h", "cc"):
        f = f"{DIR}/{part}.{ext}"
        with open(f"{root}/{f}", encoding="utf-8") as fh:
            for n, line in enumerate(fh, 1):
                m = re.match(r'\s*#\s*include\s+"internal/families/workbench/([^/".]+)\.h"', line)
                if m and m.group(1) in banned:
                    bad.append(f"{f}:{n}: {line.strip()}")
print("\n".join(bad) if bad else "the line and the Companion side include neither the room nor each other")
sys.exit(1 if bad else 0)
