#!/usr/bin/env python3
"""Fails when a file of the kernel includes a family or a package outside the kernel's kit."""
import re
import subprocess
import sys

KIT = {"base", "clock", "rpc", "store", "logring", "buildid", "presence", "core"}
PKGS = {"nodeapi"}

root = sys.argv[1]
files = subprocess.run(["git", "-C", root, "ls-files", "daemon/internal/core"], check=True,
                       capture_output=True, text=True).stdout.split()
bad = []
for f in files:
    with open(f"{root}/{f}", encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            m = re.match(r'\s*#\s*include\s+"(internal|pkg)/([^/"]+)/', line)
            if m and m.group(2) not in (KIT if m.group(1) == "internal" else PKGS):
                bad.append(f"{f}:{n}: {line.strip()}")
print("\n".join(bad) if bad else "the kernel includes only its kit")
sys.exit(1 if bad else 0)
