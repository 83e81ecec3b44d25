#!/usr/bin/env python3
"""The .deb that `make package` makes, made here by CPack from the build under test (uncompressed, so
the check stays cheap) under umask 077: the same files as the install lays out with their modes, all root's and
stripped, the control fields, the run-time names beside dpkg-shlibdeps' libraries, and no
maintainer scripts.

usage: install_package.py BUILD_DIR SOURCE_DIR VERSION PREFIX
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_layout  # noqa: E402
from checks import check, verdict  # noqa: E402

PROCESS_WAIT = 240  # CPack strips and sums some 300 MB of sanitizer programs: far beyond its half minute


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=PROCESS_WAIT, **kw)


def runtime_fields(source):
    fields = {"Depends": [], "Recommends": [], "Suggests": []}
    for line in open(os.path.join(source, "scripts/debian-runtime.txt"), encoding="utf-8"):
        body = line.split("#", 1)[0].strip()
        if body:
            field, name = body.split(None, 1)
            fields[field].append(name)
    return fields


def main():
    build, source, version, prefix = sys.argv[1:5]
    build = os.path.abspath(build)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    out = tempfile.mkdtemp(prefix="install-package-")
    try:
        # Made under a umask that lets nobody else in (a packager's sudo keeps it): the package's folders
        # are 0755 all the same.
        old = os.umask(0o077)
        try:
            r = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", out,
                     "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none", "-D", f"CPACK_PACKAGE_DIRECTORY={out}"], cwd=build)
        finally:
            os.umask(old)
        deb = os.path.join(out, f"quivlets-node_{version}_{arch}.deb")
        if not check(r.returncode == 0 and os.path.exists(deb), f"cpack writes {os.path.basename(deb)}: {r.stderr[-2000:]}"):
            return 1
        field = lambda name: run(["dpkg-deb", "-f", deb, name]).stdout.strip()
        for name, want in (("Package", "quivlets-node"), ("Version", version), ("Architecture", arch), ("Section", "net"),
                           ("Maintainer", "Quivlets Node developers <dev@quivlets-node.invalid>")):
            check(field(name) == want, f"the package's {name} is {want!r}, not {field(name)!r}")
        runtime = runtime_fields(source)
        depends = [d.strip() for d in field("Depends").split(",")]
        check(depends[:len(runtime["Depends"])] == runtime["Depends"],
              "Depends begins with debian-runtime.txt's: " + ", ".join(depends[:10]))
        libs = [d for d in depends[len(runtime["Depends"]):]]
        check(any(d.startswith("libc6 ") for d in libs) and any(d.startswith("libwebkit2gtk-4.1-0") for d in libs),
              "dpkg-shlibdeps' libraries follow: " + ", ".join(libs[:6]))
        for name in ("Recommends", "Suggests"):
            check(field(name) == ", ".join(runtime[name]), f"{name} is debian-runtime.txt's: {field(name)}")
        control = run(["sh", "-c", f"dpkg-deb --ctrl-tarfile '{deb}' | tar -t"]).stdout.split()
        check(sorted(c.lstrip("./") for c in control if c.strip("./")) == ["control", "md5sums"],
              "no maintainer scripts: " + " ".join(control))
        listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
        files = {}
        for line in listing:
            perms, owner, _size, _date, _time, path = line.split(None, 5)
            check(owner == "root/root", f"{path} is root's in the package ({owner})")
            if perms.startswith("-"):
                files[path[2:]] = perms
            else:
                check(perms.startswith("d") and perms == "drwxr-xr-x", f"{path} is a plain folder ({perms})")
        want = install_layout.expected_layout(prefix, source)
        check(set(files) == set(want), "the package holds exactly the install's layout: only in the package "
              f"{sorted(set(files) - set(want))}, missing {sorted(set(want) - set(files))}")
        for path, mode in want.items():
            if path in files:
                check(files[path] == ("-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--"), f"{path} is {files[path]}")
        # The tree CPack packed, left in its staging folder: the programs as the package holds them.
        tree = os.path.join(out, "_CPack_Packages", "Linux", "DEB", f"quivlets-node-{version}-Linux")
        for program in install_layout.PROGRAMS:
            sections = run(["readelf", "-S", "--wide", os.path.join(tree, prefix.lstrip("/"), program)]).stdout
            check(".text" in sections and ".symtab" not in sections, f"{program} is stripped in the package")
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return verdict("the package is the install's layout, with its run-time names and no scripts")


if __name__ == "__main__":
    sys.exit(main())
