#!/usr/bin/env python3
"""The install of the build under test, laid out with DESTDIR in a root-owned temporary tree and run
from there: every path of the layout with its mode and owner and nothing of the tests, the unit, the
entry, the AppStream file, the icons, the man pages, the version on every line that shows it, and
the daemon started from the tree under an emulated service manager (READY=1, a client's answer, the
wake offer, the speech model taken from the tree, STOPPING=1 and a clean exit), and the build tree's
own daemon the same way.

usage: install_layout.py BUILD_DIR SOURCE_DIR VERSION PREFIX
"""
import gzip
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from checks import check, failures, verdict

SKIP = 77
APP_ID = "com.quivlets.node"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
PAGES = ("quivctl", "quivlets", "quivlets-node-shell", "quivlets-rader", "quivlets-hands", "quivlets-kws",
         "quivlets-stt")
PROGRAMS = ("bin/quivlets-node-shell", "bin/quivlets-rader", "bin/quivlets-hands", "bin/quivctl", "bin/quivlets",
            "libexec/quivlets-stt", "libexec/quivlets-kws")
# Never installed: what only the tests, the demo and the benchmarks run.
NEVER = ("-testbuild", "testcloud", "wb-agent", "desktop-host", "kws-standin", "stt-en-us-fixtures", "_test",
         "bench_", "fuzz_", "shellprobe", "socketprobe", "logind-standin", "quivlets-demo")
# A process the test waits on: far beyond its usual start (a fifth of a second).
PROCESS_WAIT = 60

def run(argv, env=None, timeout=PROCESS_WAIT):
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          text=True)


def wake_files(source):
    """The listener's model list, read from the one header both trees include."""
    text = open(os.path.join(source, "daemon/internal/wake/model_files.h"), encoding="utf-8").read()
    body = text[text.index("kModelFiles"):]
    body = body[body.index("{") + 1:body.index("};")]
    return re.findall(r'"([^"]+)"', body)


def expected_layout(prefix, source):
    p = prefix.lstrip("/")
    files = {f"{p}/{f}": 0o755 for f in PROGRAMS}
    data = [
        "lib/systemd/user/com.quivlets.node.service",
        f"share/applications/{APP_ID}.desktop",
        f"share/metainfo/{APP_ID}.metainfo.xml",
        f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        f"share/icons/hicolor/symbolic/apps/{APP_ID}-symbolic.svg",
        "share/quivlets-node/version",
        "share/quivlets-node/whatsnew.txt",
        "share/quivlets-node/models/stt-en-us.tar",
        "share/doc/quivlets-node/copyright",
        "share/doc/quivlets-node/changelog.gz",
        "share/lintian/overrides/quivlets-node",
    ]
    data += [f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES]
    data += [f"share/man/man1/{page}.1.gz" for page in PAGES]
    # The wake model as the build lays it out: the listener's list, every file of it and nothing else.
    data += [f"share/quivlets-node/wake/{f}" for f in wake_files(source)]
    files.update({f"{p}/{f}": 0o644 for f in data})
    return files


def check_layout(root, prefix, source, where=""):
    """Every path under root against the layout table; `where` names the install in the failures."""
    want = expected_layout(prefix, source)
    got = {}
    said = lambda rel: f"{rel} ({where})" if where else rel
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, root)
            check(st.st_uid == 0 and st.st_gid == 0, f"{said(rel)} is root's (uid {st.st_uid}, gid {st.st_gid})")
            if stat.S_ISDIR(st.st_mode):
                check(stat.S_IMODE(st.st_mode) == 0o755,
                      f"{said(rel)}/ has mode 0755, not {stat.S_IMODE(st.st_mode):o}")
                continue
            check(stat.S_ISREG(st.st_mode), f"{said(rel)} is a regular file")
            got[rel] = stat.S_IMODE(st.st_mode)
            for bad in NEVER:
                check(bad not in name, f"{said(rel)} is a test's or a benchmark's file ({bad})")
    for rel in sorted(set(want) - set(got)):
        check(False, f"{said(rel)} is installed")
    for rel in sorted(set(got) - set(want)):
        check(False, f"{said(rel)} is in the layout table")
    for rel in sorted(set(want) & set(got)):
        check(got[rel] == want[rel], f"{said(rel)} has mode {want[rel]:o}, not {got[rel]:o}")


def check_refused_prefix(build):
    """An install elsewhere than the configured prefix stops before it lays out anything."""
    other = tempfile.mkdtemp(prefix="install-other-")
    try:
        env = dict(os.environ, DESTDIR=other)
        r = run(["cmake", "--install", build, "--prefix", "/opt/elsewhere"], env=env)
        check(r.returncode != 0, "an install with another --prefix fails")
        msg = " ".join((r.stdout + r.stderr).split())
        check("this build trusts the app at " in msg and "configure it with -DCMAKE_INSTALL_PREFIX=/opt/elsewhere" in msg,
              "the refusal names the trusted app and the configure to run: " + msg[-300:])
        check(not any(files for _, _, files in os.walk(other)), "nothing was installed for another prefix")
    finally:
        shutil.rmtree(other, ignore_errors=True)


def check_unit(root, prefix, scratch):
    bindir = prefix + "/bin"
    unit = os.path.join(root, prefix.lstrip("/"), "lib/systemd/user/com.quivlets.node.service")
    text = open(unit, encoding="utf-8").read()
    want = f"""[Unit]
Description=Quivlets Node
Documentation=man:quivlets-rader(1)
After=dbus.socket
StartLimitIntervalSec=60
StartLimitBurst=5

[Service]
Type=notify
ExecStart={bindir}/quivlets-rader
Restart=on-failure
RestartSec=2
RestartPreventExitStatus=2 3 4
TimeoutStopSec=20

[Install]
WantedBy=default.target
"""
    check(text == want, "the unit is the one given, with the install's bindir")
    # systemd-analyze checks the program it starts and the page it names: the tree's copies.
    copy_dir = os.path.join(scratch, "unit")
    os.makedirs(copy_dir)
    with open(os.path.join(copy_dir, "com.quivlets.node.service"), "w", encoding="utf-8") as f:
        f.write(text.replace("ExecStart=", "ExecStart=" + root))
    runtime = os.path.join(scratch, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=os.path.join(root, prefix.lstrip("/"), "share/man"))
    r = run(["systemd-analyze", "--user", "verify", os.path.join(copy_dir, "com.quivlets.node.service")], env=env)
    check(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
          "systemd-analyze --user verify passes the unit: " + (r.stdout + r.stderr).strip())


def check_entry(root, prefix):
    share = os.path.join(root, prefix.lstrip("/"), "share")
    entry = os.path.join(share, "applications", APP_ID + ".desktop")
    r = run(["desktop-file-validate", entry])
    check(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
          "desktop-file-validate passes the entry: " + (r.stdout + r.stderr).strip())
    keys = dict(line.split("=", 1) for line in open(entry, encoding="utf-8").read().splitlines() if "=" in line)
    for key, value in (("Exec", prefix + "/bin/quivlets-node-shell"), ("TryExec", prefix + "/bin/quivlets-node-shell"),
                       ("Icon", APP_ID), ("StartupWMClass", "quivlets-node-shell"), ("Name", "Quivlets Node")):
        check(keys.get(key) == value, f"the entry's {key} is {value}, not {keys.get(key)}")
    meta = os.path.join(share, "metainfo", APP_ID + ".metainfo.xml")
    r = run(["appstreamcli", "validate", "--no-net", meta])
    check(r.returncode == 0, "appstreamcli validate passes the metainfo file: " + (r.stdout + r.stderr).strip())
    tree = ET.parse(meta).getroot()
    check(tree.findtext("id") == APP_ID, "the metainfo file's id is the app id")
    check(tree.find("launchable").text == APP_ID + ".desktop", "the metainfo file launches the entry")
    return tree


def check_icons(root, prefix):
    icons = os.path.join(root, prefix.lstrip("/"), "share/icons/hicolor")
    for n in ICON_SIZES:
        path = os.path.join(icons, f"{n}x{n}", "apps", APP_ID + ".png")
        with open(path, "rb") as f:
            head = f.read(33)
        ok = head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
        w, h, depth, colour = struct.unpack(">IIBB", head[16:26]) if ok else (0, 0, 0, 0)
        check(ok and (w, h) == (n, n) and depth == 8 and colour == 6,
              f"{n}x{n} icon is an {n} x {n} RGBA PNG (got {w} x {h}, depth {depth}, colour type {colour})")
    for rel in (f"scalable/apps/{APP_ID}.svg", f"symbolic/apps/{APP_ID}-symbolic.svg"):
        svg = ET.parse(os.path.join(icons, rel)).getroot()
        check(svg.tag.endswith("svg") and svg.get("viewBox"), f"{rel} is an SVG with a view box")


def usage_words(lines, program):
    """The commands and flags of a usage listing's lines for `program`."""
    words = set()
    for line in lines:
        # The syntax only: a description follows after a run of blanks.
        line = re.split(r"\s{2,}", line.strip())[0]
        if line.startswith(program + " "):
            line = line[len(program):]
        for tok in re.split(r"[\s\[\]|]+", line):
            if re.fullmatch(r"-{0,2}[a-z][a-z-]*", tok):
                words.add(tok)
    return words


def program_usages(tree_bin):
    r = run([os.path.join(tree_bin, "quivctl")])
    ctl = usage_words([l for l in r.stderr.splitlines() if l.strip().startswith("quivctl ")], "quivctl")
    r = run([os.path.join(tree_bin, "quivlets"), "help"])
    term = usage_words([l for l in r.stdout.splitlines() if l.strip().startswith("quivlets ")], "quivlets")
    r = run([os.path.join(tree_bin, "quivlets-rader"), "--help"])
    rader = {l.split()[0] for l in r.stderr.splitlines() if l.startswith("  -")}
    # The app answers --help and --version before anything else: no display, no file in a fresh home.
    home = tempfile.mkdtemp(prefix="install-shell-home-")
    try:
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}
        r = run([os.path.join(tree_bin, "quivlets-node-shell"), "--help"], env=env)
        shell = {l.split()[0] for l in r.stdout.splitlines() if l.startswith("  --")}
        v = run([os.path.join(tree_bin, "quivlets-node-shell"), "--version"], env=env)
        check(r.returncode == 0 and v.returncode == 0 and v.stdout.startswith("quivlets-node-shell "),
              f"quivlets-node-shell --help and --version answer with no display ({r.returncode}, {v.stdout!r})")
        check(not os.listdir(home), f"--help and --version leave a fresh home empty: {os.listdir(home)}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    check(len(ctl) > 8 and len(term) > 5 and rader == {"-log-level", "-version"} and
          {"--login-item", "--helper-status", "--register-helper", "--unregister-helper"} <= shell,
          f"the usages list their commands (quivctl {sorted(ctl)}, quivlets {sorted(term)}, rader {sorted(rader)}, "
          f"quivlets-node-shell {sorted(shell)})")
    return {"quivctl": ctl, "quivlets": term, "quivlets-rader": rader, "quivlets-node-shell": shell,
            "quivlets-hands": {"--check-parent", "--version"}, "quivlets-kws": {"-models", "-phrase", "-threshold"},
            "quivlets-stt": {"--work"}}


def release_date(source):
    text = open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8").read()
    return re.search(r"set\(QUIV_RELEASE_DATE (\S+)\)", text).group(1)


def check_pages(root, prefix, version, tree_bin, source):
    usages = program_usages(tree_bin)
    man1 = os.path.join(root, prefix.lstrip("/"), "share/man/man1")
    for page in PAGES:
        path = os.path.join(man1, page + ".1.gz")
        raw = open(path, "rb").read()
        # gzip -n: no name and no time in the header, so every build makes the same bytes.
        flags, mtime = raw[3], struct.unpack("<I", raw[4:8])[0]
        check(raw[:2] == b"\x1f\x8b" and not flags & 0x08 and mtime == 0, f"{page}.1.gz is gzipped without name or time")
        roff = gzip.decompress(raw).decode("utf-8")
        check(f'"Quivlets Node {version}"' in roff, f"{page}(1)'s footer says Quivlets Node {version}")
        check(f'"1" "{release_date(source)}"' in roff, f"{page}(1) is dated the release's day {release_date(source)}")
        r = subprocess.run(["groff", "-man", "-Tascii", "-ww", "-P-cbou"], input=roff, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=PROCESS_WAIT)
        check(r.returncode == 0 and not r.stderr.strip(), f"groff renders {page}(1) without warnings: {r.stderr.strip()}")
        text = r.stdout
        for section in ("NAME", "SYNOPSIS", "EXIT STATUS", "FILES"):
            check(re.search(r"^" + section + r"$", text, re.M), f"{page}(1) has {section}")
        for word in sorted(usages[page]):
            check(re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text), f"{page}(1) names {word}")
        if page == "quivlets-rader":
            check("journalctl --user -u com.quivlets.node.service" in text and "THE UNIT" in text,
                  "quivlets-rader(1) names the unit and its journal")


def check_version(root, prefix, version, source, tree_bin, meta):
    share = os.path.join(root, prefix.lstrip("/"), "share/quivlets-node")
    text = open(os.path.join(share, "version"), encoding="utf-8").read()
    check(text == version + "\n" and re.fullmatch(r"\d+\.\d+\.\d+\n", text), f"the version file is one line {version}")
    lines = {
        "quivlets-rader": (["--version"], f"quivlets-rader {version} (release, com.quivlets.node)\n"),
        "quivctl": (["version"], f"quivctl {version} (release)\n"),
        "quivlets": (["version"], f"quivlets {version}\n"),
    }
    for program, (args, want) in lines.items():
        r = run([os.path.join(tree_bin, program)] + args)
        check(r.returncode == 0 and r.stdout == want, f"{program} says {want!r}, not {r.stdout!r}")
    release = meta.find("releases/release")
    check(release is not None and release.get("version") == version, "the metainfo file's release is the version")
    notes = open(os.path.join(share, "whatsnew.txt"), "rb").read()
    try:
        decoded = notes.decode("utf-8")
    except UnicodeDecodeError:
        decoded = None
    check(decoded is not None and b"\r" not in notes and 0 < len(decoded) <= 1200,
          "the release notes are UTF-8 with LF lines, at most 1,200 characters")
    check(notes == open(os.path.join(source, "packaging/whatsnew.txt"), "rb").read(), "the notes are installed as written")


class Client:
    """The daemon's socket as a command-line client speaks it: hello with the token, then calls."""

    def __init__(self, run_dir):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PROCESS_WAIT)
        self.sock.connect(os.path.join(run_dir, "node.sock"))
        self.file = self.sock.makefile("rwb")
        self.next_id = 0
        token = open(os.path.join(run_dir, "node.token"), encoding="utf-8").read().strip()
        self.hello = self.call("hello", {"token": token, "contract": "0.2.3", "client": {
            "kind": "cli", "name": "install_layout", "version": "0.1.0", "platform": "linux"}})

    def call(self, method, params):
        self.next_id += 1
        self.file.write((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}) +
                         "\n").encode())
        self.file.flush()
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("the daemon closed the connection during " + method)
            msg = json.loads(line)
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg["result"]

    def close(self):
        self.file.close()
        self.sock.close()


def check_daemon(tree, scratch, where):
    """The daemon of a tree laid out as an install (<tree>/bin beside <tree>/share/quivlets-node), with a
    fresh home: ready, answering, offering wake and copying the tree's speech model on consent."""
    tree_bin = os.path.join(tree, "bin")
    scratch = os.path.join(scratch, where.replace(" ", "-"))
    os.makedirs(scratch)
    home = os.path.join(scratch, "home")
    run_root = os.path.join(scratch, "xdg-run")
    for d in (home, run_root):
        os.makedirs(d, mode=0o700)
    notify_path = os.path.join(scratch, "notify.sock")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(notify_path)
    env = {"HOME": home, "XDG_RUNTIME_DIR": run_root, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"), "PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify_path}
    for name in ("UBSAN_OPTIONS", "LANG"):
        if name in os.environ:
            env[name] = os.environ[name]
    # As the daemon's black-box rig runs it: what a sanitizer build keeps at exit is not this test's.
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
    log = open(os.path.join(scratch, "daemon.log"), "w")
    daemon = subprocess.Popen([os.path.join(tree_bin, "quivlets-rader")], env=env, stdout=subprocess.PIPE,
                              stderr=log)
    try:
        ready, _, _ = select.select([manager], [], [], PROCESS_WAIT)
        if not check(ready, f"the daemon from {where} sends READY=1"):
            return
        state = manager.recv(4096).decode()
        run_dir = os.path.join(run_root, "quivlets-node")
        check(state == "READY=1\nSTATUS=serving on " + os.path.join(run_dir, "node.sock"),
              f"{where}: READY=1 comes with STATUS=serving on its socket: " + repr(state))
        # The ready line went out first: it is in the pipe by the time the manager hears.
        readable, _, _ = select.select([daemon.stdout], [], [], 0)
        line = daemon.stdout.readline().decode() if readable else ""
        check(line.startswith('{"ok":true,"socket":') and '"build":"release"' in line,
              f"{where}: the ready line is written before READY=1: " + repr(line))
        r = run([os.path.join(tree_bin, "quivctl"), "status"], env=env)
        check(r.returncode == 0 and "Quivlets Node " in r.stdout, f"quivctl status from {where} answers: " + r.stderr)
        c = Client(run_dir)
        try:
            check("wake" in c.call("node.info", {})["features"], f"the daemon offers wake from {where}'s wake model")
            status = c.call("talk.model.status", {})
            check(status["state"] == "absent", f"{where}: no speech model is taken before consent")
            c.call("talk.model.download", {"model_id": status["model_id"],
                                           "consent": {"granted": True, "size_bytes": status["size_bytes"]}})
            deadline = time.monotonic() + PROCESS_WAIT
            while time.monotonic() < deadline and status["state"] != "ready":
                time.sleep(0.05)
                status = c.call("talk.model.status", {})
            check(status["state"] == "ready", f"the speech model is taken from {where}: " + json.dumps(status))
            packaged = os.path.join(tree, "share/quivlets-node/models/stt-en-us.tar")
            copied = os.path.join(home, ".config/quivlets-node/models/stt-en-us.tar")
            if check(os.path.exists(copied), f"{where}: the model is in the person's folder"):
                digest = lambda p: hashlib.sha256(open(p, "rb").read()).hexdigest()
                check(digest(copied) == digest(packaged), f"{where}: the person's copy is the archive it carries")
        finally:
            c.close()
        daemon.send_signal(signal.SIGTERM)
        ready, _, _ = select.select([manager], [], [], PROCESS_WAIT)
        check(ready and manager.recv(4096) == b"STOPPING=1", f"{where}: a stop first says STOPPING=1")
        check(daemon.wait(PROCESS_WAIT) == 0, f"the daemon from {where} stops with exit 0")
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        manager.close()
        log.close()
    if failures:
        print(open(os.path.join(scratch, "daemon.log")).read()[-3000:])


def check_uninstall(build, source, root):
    """`make uninstall DESTDIR=…` takes away every file and every folder the install made, and a
    second one says nothing is installed."""
    uninstall = ["bash", os.path.join(source, "scripts/programs-install"), "uninstall", build]
    env = dict(os.environ, DESTDIR=root)
    r = run(uninstall, env=env)
    left = [os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root) for n in dirs + files]
    check(r.returncode == 0 and "removed" in r.stdout and not left,
          f"make uninstall empties the staged tree ({r.stdout.strip()} {r.stderr.strip()}); left: {left[:8]}")
    r = run(uninstall, env=env)
    check(r.returncode == 0 and "nothing is installed" in r.stdout, f"a second uninstall says so: {r.stdout!r}")


def main():
    build, source, version, prefix = sys.argv[1:5]
    if os.geteuid() != 0:
        print("install_layout: skipped: a root-owned install tree needs root")
        return SKIP
    scratch = tempfile.mkdtemp(prefix="install-layout-")
    os.chmod(scratch, 0o755)
    root = os.path.join(scratch, "root")
    os.mkdir(root, 0o755)
    os.chmod(root, 0o755)
    try:
        old = os.umask(0o022)
        # As `make install` does it, so that `make uninstall` can be checked on the same tree.
        r = run(["bash", os.path.join(source, "scripts/programs-install"), "install", build],
                env=dict(os.environ, DESTDIR=root))
        os.umask(old)
        if not check(r.returncode == 0, "the install with DESTDIR: " + r.stderr[-2000:]):
            return 1
        tree = os.path.join(root, prefix.lstrip("/"))
        check_layout(root, prefix, source)
        # The same modes from an install by someone whose umask lets nobody else in (sudo keeps it):
        # the folders are read by the person's desktop, the user manager and the daemon, never as root.
        strict = os.path.join(scratch, "root-umask-077")
        os.mkdir(strict, 0o755)
        old = os.umask(0o077)
        try:
            r = run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=strict))
        finally:
            os.umask(old)
        if check(r.returncode == 0, "cmake --install under umask 077: " + r.stderr[-2000:]):
            check_layout(strict, prefix, source, "installed under umask 077")
        shutil.rmtree(strict, ignore_errors=True)
        check_refused_prefix(build)
        check_unit(root, prefix, scratch)
        meta = check_entry(root, prefix)
        check_icons(root, prefix)
        check_pages(root, prefix, version, os.path.join(tree, "bin"), source)
        check_version(root, prefix, version, source, os.path.join(tree, "bin"), meta)
        check_daemon(tree, scratch, "the install tree")
        # The build tree is laid out the same way, so `make run`'s daemon finds its wake model and
        # speech archive too.
        check_daemon(os.path.abspath(build), scratch, "the build tree")
        check_uninstall(build, source, root)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return verdict("the install tree is laid out, valid and runs")


if __name__ == "__main__":
    sys.exit(main())
