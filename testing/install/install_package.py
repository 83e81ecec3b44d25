#!/usr/bin/env python3
"""The .deb that `make package` makes, made here by CPack from the build under test (uncompressed, so
the check stays cheap) under umask 077: the same files as the install lays out with their modes, all root's and
stripped, the control fields, the run-time names beside dpkg-shlibdeps' libraries, the changelog,
the copyright notice, and the one maintainer script, a prerm that stops the service on removal.

usage: install_package.py BUILD_DIR SOURCE_DIR VERSION PREFIX
"""
import gzip
import json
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


def check_prerm(deb, source, scratch):
    """The prerm stops the service in each running user manager on removal, never on an upgrade, and
    ends well with no user manager at all."""
    if os.geteuid() != 0:
        print("install_package: the prerm's run is skipped: a private /run/user needs root")
        return
    ctrl = os.path.join(scratch, "ctrl")
    run(["dpkg-deb", "-e", deb, ctrl])
    prerm = os.path.join(ctrl, "prerm")
    check(os.stat(prerm).st_mode & 0o777 == 0o755, "the prerm is 0755")
    bin_dir = os.path.join(scratch, "standin-bin")
    os.makedirs(bin_dir, exist_ok=True)
    os.symlink(os.path.join(source, "testing/systemctl/fake_systemctl.py"), os.path.join(bin_dir, "systemctl"))
    log = os.path.join(scratch, "systemctl.log")
    env = {"PATH": bin_dir + ":/usr/bin:/bin", "QUIVLETS_FAKE_SYSTEMCTL_LOG": log,
           "QUIVLETS_FAKE_SYSTEMCTL_STATE": os.path.join(scratch, "systemctl.json")}
    user = run(["id", "-un"]).stdout.strip()
    for action, want in (("remove", [["--user", "-M", user + "@", "stop", "com.quivlets.node.service"]]),
                         ("upgrade", [])):
        if os.path.exists(log):
            os.remove(log)
        # A private /run/user with one running manager, this user's, in a mount namespace of its own.
        script = f'mount -t tmpfs none /run/user 2>/dev/null || {{ mkdir -p /run/user && mount -t tmpfs none /run/user; }}; ' \
                 f'mkdir /run/user/$(id -u) && exec sh "{prerm}" {action} 1.0'
        r = run(["unshare", "-m", "sh", "-c", script], env=env)
        calls = [json.loads(l) for l in open(log)] if os.path.exists(log) else []
        check(r.returncode == 0 and calls == want, f"prerm {action}: exit {r.returncode}, systemctl {calls} {r.stderr}")
    # No user manager running: nothing to stop, and the removal goes on.
    r = run(["unshare", "-m", "sh", "-c", f'mount -t tmpfs none /run/user 2>/dev/null; exec sh "{prerm}" remove'],
            env=env)
    check(r.returncode == 0, f"prerm remove with no user manager ends with 0: {r.returncode} {r.stderr}")


def check_docs(deb, version, scratch):
    """A native package's changelog, this version's entry first, and a dated copyright notice."""
    tree = os.path.join(scratch, "unpacked")
    run(["dpkg-deb", "-x", deb, tree])
    docs = [os.path.join(d, f) for d, _, files in os.walk(tree) for f in files if "/share/doc/quivlets-node" in d]
    changelog = next((p for p in docs if p.endswith("changelog.gz")), "")
    if check(changelog, "the package carries share/doc/quivlets-node/changelog.gz"):
        plain = os.path.join(scratch, "changelog")
        with open(plain, "wb") as f:
            f.write(gzip.decompress(open(changelog, "rb").read()))
        r = run(["dpkg-parsechangelog", "-l", plain, "-S", "Version"])
        check(r.returncode == 0 and r.stdout.strip() == version, f"the changelog's newest entry is {version}: {r.stdout!r} {r.stderr}")
    copyright_file = next((p for p in docs if p.endswith("copyright")), "")
    text = open(copyright_file, encoding="utf-8").read() if copyright_file else ""
    check(re.search(r"^Copyright: \d{4} ", text, re.M), "the copyright file holds a dated notice")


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
        description = field("Description").splitlines()
        check(description and all(len(l) <= 80 for l in description),
              "the description's lines are at most 80 characters: " + repr(max(description, key=len, default="")))
        control = run(["sh", "-c", f"dpkg-deb --ctrl-tarfile '{deb}' | tar -t"]).stdout.split()
        check(sorted(c.lstrip("./") for c in control if c.strip("./")) == ["control", "md5sums", "prerm"],
              "one maintainer script, the prerm: " + " ".join(control))
        check_prerm(deb, source, out)
        check_docs(deb, version, out)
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
