#!/usr/bin/env python3
"""Two benchmarks of the installed layout, each against its floor measured in the same run:

- start to READY=1: the installed, stripped daemon against the build tree's program, median of 5
  starts each under an emulated service manager; the ratio must stay at most 1.2;
- an update's arrival: a version file renamed into the watched share folder to the update
  controller's "ready" (shellprobe's `update` op, the app's own update parts) against a bare inotify
  watcher on the same folder, 20 renames; the median extra must stay at most 20 ms.

Prints each measure and its floor; exits 1 when a budget is exceeded.

usage: bench_install.py BUILD_DIR
"""
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

WAIT = 60  # a real process is waited for: far beyond its usual fifth of a second
STARTS = 5
RENAMES = 20


def start_to_ready(program, scratch, n):
    """Seconds from the start of `program` to its READY=1, under a fresh home each time."""
    home = os.path.join(scratch, f"home-{n}")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    notify = os.path.join(home, "notify.sock")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(notify)
    env = {"HOME": home, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"), "PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify,
           "ASAN_OPTIONS": "detect_leaks=0"}
    began = time.monotonic()
    daemon = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ready, _, _ = select.select([manager], [], [], WAIT)
        took = time.monotonic() - began
        if not ready or not manager.recv(4096).startswith(b"READY=1"):
            raise RuntimeError(f"{program} sent no READY=1")
        return took
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(WAIT)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        manager.close()


class Inotify:
    """The bare floor: an inotify watch for files moved into a folder."""
    IN_MOVED_TO = 0x80

    def __init__(self, folder):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(), self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def wait(self):
        ready, _, _ = select.select([self.fd], [], [], WAIT)
        if not ready:
            raise RuntimeError("inotify heard nothing")
        os.read(self.fd, 4096)

    def close(self):
        os.close(self.fd)


def update_arrivals(probe, scratch):
    """(probe's latencies, inotify's latencies) in seconds for RENAMES renames of newer versions."""
    share = os.path.join(scratch, "usr/share/quivlets-node")
    os.makedirs(share)
    version = os.path.join(share, "version")
    with open(version, "w") as f:
        f.write("0.0.1\n")
    state = os.path.join(scratch, "systemctl.json")
    with open(state, "w") as f:
        json.dump({"units": {"com.quivlets.node.test.service": {"enabled": True, "active": True}}}, f)
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = {"HOME": scratch, "XDG_CONFIG_HOME": os.path.join(scratch, "config"), "PATH": "/usr/bin:/bin",
           "XDG_RUNTIME_DIR": scratch, "QUIVLETS_NODE_SOCKET": os.path.join(scratch, "none", "node.sock"),
           "QUIVLETS_RIG_SYSTEMCTL": os.path.join(source, "testing/systemctl/fake_systemctl.py"),
           "QUIVLETS_FAKE_SYSTEMCTL_STATE": state, "ASAN_OPTIONS": "detect_leaks=0"}
    err = open(os.path.join(scratch, "probe.err"), "w")
    p = subprocess.Popen([probe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
    lines = []
    # The probe's output is read from its descriptor with a buffer of our own: a buffered reader's
    # readline takes every line already in the pipe, and select then waits for the next write while
    # the line asked for sits in the reader's buffer (seen as 12 s a rename on a loaded machine,
    # where two lines reach the pipe before the bench reads).
    out_fd = p.stdout.fileno()
    pending = b""

    def next_line(deadline):
        nonlocal pending
        while b"\n" not in pending:
            ready, _, _ = select.select([out_fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(out_fd, 65536)
            if not chunk:
                return None
            pending += chunk
        line, pending = pending.split(b"\n", 1)
        return line

    def until(pred):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            line = next_line(deadline)
            if line is None:
                break
            j = json.loads(line)
            lines.append(j)
            if pred(j):
                return j
        raise RuntimeError("the probe did not say it: " + json.dumps(lines[-5:]))

    try:
        p.stdin.write((json.dumps({"op": "update", "version_file": version}) + "\n").encode())
        p.stdin.flush()
        until(lambda j: j.get("ev") == "result")
        floor = Inotify(share)
        probe_times, bare_times = [], []
        for i in range(RENAMES):
            newer = f"1.{i}.0"
            staged = os.path.join(scratch, "version.new")
            with open(staged, "w") as f:
                f.write(newer + "\n")
            began = time.monotonic()
            os.rename(staged, version)
            floor.wait()
            bare_times.append(time.monotonic() - began)
            until(lambda j: j.get("ev") == "update" and j["state"].get("state") == "ready"
                  and j["state"].get("version") == newer)
            probe_times.append(time.monotonic() - began)
        floor.close()
        return probe_times, bare_times
    finally:
        p.stdin.close()
        try:
            p.wait(WAIT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        err.close()


def main():
    build = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="bench-install-")
    os.chmod(scratch, 0o755)
    ok = True
    try:
        root = os.path.join(scratch, "root")
        r = subprocess.run(["cmake", "--install", build, "--strip"], env=dict(os.environ, DESTDIR=root),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            print("bench_install: the install failed: " + r.stderr[-500:])
            return 1
        prefix = subprocess.run(["cmake", "-L", "-N", build], stdout=subprocess.PIPE, text=True).stdout
        prefix = next(l.split("=", 1)[1] for l in prefix.splitlines() if l.startswith("CMAKE_INSTALL_PREFIX:"))
        installed = os.path.join(root, prefix.lstrip("/"), "bin/quivlets-rader")
        tree = os.path.join(build, "bin/quivlets-rader")
        inst, built = [], []
        for n in range(STARTS):  # alternated, so a slow moment of the machine falls on both
            inst.append(start_to_ready(installed, scratch, f"i{n}"))
            built.append(start_to_ready(tree, scratch, f"b{n}"))
        mi, mb = statistics.median(inst), statistics.median(built)
        ratio = mi / mb
        print(f"start to READY=1: installed {mi * 1000:.1f} ms, build tree (floor) {mb * 1000:.1f} ms, "
              f"ratio {ratio:.2f} (at most 1.2), median of {STARTS}")
        ok &= ratio <= 1.2
        probe = os.path.join(build, "bin/shellprobe")
        if os.access(probe, os.X_OK):
            probe_times, bare_times = update_arrivals(probe, os.path.join(scratch, "update"))
            mp, mf = statistics.median(probe_times), statistics.median(bare_times)
            extra = (mp - mf) * 1000
            print(f"version file to \"ready\": controller {mp * 1000:.2f} ms, bare inotify (floor) {mf * 1000:.2f} ms, "
                  f"extra {extra:.2f} ms (at most 20), median of {RENAMES}")
            ok &= extra <= 20
        else:
            print("version file to \"ready\": skipped, no shellprobe in this build (a test build makes it)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
