#!/usr/bin/env python3
"""The configure's refusals, run as the configure runs them (cmake -P on cmake/release.cmake): a
QUIV_VERSION the update glue would not read, release notes past their limits or not plain LF text,
a prefix systemd does not look under; and scripts/debian-runtime.txt's form and names.

usage: release_checks.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

from checks import check, verdict


def cmake_check(source, what, value):
    r = subprocess.run(["cmake", f"-DCHECK={what}", f"-DVALUE={value}", "-P",
                        os.path.join(source, "cmake/release.cmake")],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    return r.returncode == 0, " ".join(r.stderr.split())


def main():
    source = sys.argv[1]
    versions = [
        ("0.1.0", True), ("10.20.300", True), ("v0.1.1", False), ("0.1.1-1", False), ("0.1", False),
        ("0.1.0.1", False), ("0.1.0\n0.1.1", False), ("", False), ("1" * 28 + ".0.0", True),
        ("1" * 29 + ".0.0", False),
    ]
    for value, ok in versions:
        got, msg = cmake_check(source, "version", value)
        check(got == ok, f"QUIV_VERSION {value!r} is {'taken' if ok else 'refused'}: {msg}")
        if not ok:
            check("QUIV_VERSION must be x.y.z" in msg, f"the refusal of {value!r} says what a version is: {msg}")
    with tempfile.TemporaryDirectory() as d:
        notes = [
            ("at the limit", "é" * 1199 + "\n", True),
            ("one over", "é" * 1200 + "\n", False),
            ("CR LF lines", "line one\r\nline two\n", False),
            ("a NUL byte", "a\0b\n", False),
            ("the shipped notes", open(os.path.join(source, "packaging/whatsnew.txt"), encoding="utf-8").read(), True),
        ]
        for name, text, ok in notes:
            path = os.path.join(d, "notes.txt")
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)
            got, msg = cmake_check(source, "notes", path)
            check(got == ok, f"notes {name}: {'taken' if ok else 'refused'}: {msg}")
        got, msg = cmake_check(source, "notes", os.path.join(d, "missing.txt"))
        check(not got and "missing" in msg, "missing notes are refused: " + msg)
    for prefix, ok in (("/usr", True), ("/usr/local", True), ("/opt/quivlets", False), ("/usr/", False),
                       ("/home/a/.local", False)):
        got, msg = cmake_check(source, "prefix", prefix)
        check(got == ok, f"prefix {prefix} is {'taken' if ok else 'refused'}: {msg}")

    # Every run-time name is one the build machines install too (or, for one the build never needs,
    # named in debian-packages.txt's own comment), and the call media's packages are there.
    listed, mentioned = set(), set()
    for line in open(os.path.join(source, "scripts/debian-packages.txt"), encoding="utf-8"):
        name = line.split("#", 1)[0].strip()
        if name:
            listed.add(name)
        elif line.lstrip().startswith("# run time only"):
            mentioned.update(re.findall(r"[a-z0-9][a-z0-9.+-]+$", line.strip()))
    provided = set()
    for name in listed:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Provides}", name], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        provided.update(p.split("(")[0].strip() for p in r.stdout.split(",") if p.strip())
    fields = {"Depends": [], "Recommends": [], "Suggests": []}
    for n, line in enumerate(open(os.path.join(source, "scripts/debian-runtime.txt"), encoding="utf-8"), 1):
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        m = re.fullmatch(r"(Depends|Recommends|Suggests) +([a-z0-9.+-]+(?: *\| *[a-z0-9.+-]+)*)", body)
        if not check(m, f"debian-runtime.txt:{n} is \"Depends|Recommends|Suggests <package>\": {body!r}"):
            continue
        check("#" in line and line.split("#", 1)[1].strip(), f"debian-runtime.txt:{n} says why")
        group = [a.strip() for a in m.group(2).split("|")]
        fields[m.group(1)].append(group)
        for name in group:
            check(name in listed or name in provided or name in mentioned,
                  f"debian-runtime.txt:{n}: {name} is in debian-packages.txt")
    depends = {name for group in fields["Depends"] for name in group}
    for need in ("bubblewrap", "socat", "xdg-utils", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                 "gstreamer1.0-plugins-bad", "gstreamer1.0-nice", "gstreamer1.0-alsa"):
        check(need in depends, f"the package depends on {need}")
    check(["default-dbus-session-bus", "dbus-session-bus"] in fields["Depends"], "a session bus is a dependency")
    check({"tmux", "git", "gnome-keyring", "fonts-noto-color-emoji", "libasound2-plugins"} ==
          {g[0] for g in fields["Recommends"]},
          "tmux, git, a keyring, the emoji font and ALSA's pulse plugin are recommended")
    return verdict("the configure refuses what the glue and systemd would not take; the run-time names are installable")


if __name__ == "__main__":
    sys.exit(main())
