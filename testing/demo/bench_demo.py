#!/usr/bin/env python3
"""bench_demo: the demo's start, seeded, against the same demo with nothing seeded (--bare).

Each start runs on a private Xvfb with a private session bus (its accessibility bus started on
demand, as a desktop's is) and is timed from the program's start to its "Stop with Ctrl-C" line:
in both the account signed in, its key handed over through the real hand-off and unlocked (the
daemon polls the hand-off's mailbox every 2 s, most of either start) and the app's panel up and
connected; in the seeded one also the people, Spaces, Workbench session, draft, pages and health
days made and the friend's phone ready.
Each demo is then stopped with SIGINT. Starts alternate, seeded then bare, and the medians are
compared: the seeded start should stay within 1.5 times the bare one.

Usage: bench_demo.py BUILD_DIR [ROUNDS]   (root, as `make demo` is run)
"""

import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LIMIT = 1.5


def start_x():
    for n in range(180, 260):
        if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            continue
        x = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                return x, ":%d" % n
            time.sleep(0.05)
        x.kill()
        x.wait()
    raise SystemExit("bench_demo: no free display for Xvfb")


def start_bus(tmp):
    run = os.path.join(tmp, "bus-run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=run)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env, text=True)
    return bus, bus.stdout.readline().strip()


def one(demo, bare, env):
    t0 = time.monotonic()
    p = subprocess.Popen([demo] + (["--bare"] if bare else []), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    out, took = b"", None
    deadline = t0 + 180
    while time.monotonic() < deadline and took is None:
        r, _, _ = select.select([p.stdout], [], [], 1)
        if not r:
            if p.poll() is not None:
                break
            continue
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        if b"Stop with Ctrl-C" in out:
            took = time.monotonic() - t0
    p.send_signal(signal.SIGINT)
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    if took is None:
        raise SystemExit("bench_demo: the %s demo did not start:\n%s" % ("bare" if bare else "seeded",
                                                                    out.decode(errors="replace")))
    return took


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    demo = os.path.join(sys.argv[1], "bin", "quivlets-demo")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if not os.access(demo, os.X_OK):
        raise SystemExit("bench_demo: no %s (build the quivlets-demo target)" % demo)
    if not shutil.which("Xvfb") or not shutil.which("dbus-daemon"):
        print("bench_demo: skipped: no Xvfb or dbus-daemon")
        return 0
    tmp = tempfile.mkdtemp(prefix="quiv-bench-demo-")
    x, display = start_x()
    bus, address = start_bus(tmp)
    try:
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "TMPDIR": tmp, "DISPLAY": display,
               "DBUS_SESSION_BUS_ADDRESS": address, "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
               "ASAN_OPTIONS": "detect_leaks=0"}
        seeded, bare = [], []
        for _ in range(rounds):
            seeded.append(one(demo, False, env))
            bare.append(one(demo, True, env))
        s, b = statistics.median(seeded), statistics.median(bare)
        ratio = s / b
        print("bench_demo: start to the key unlocked, threads, Spaces and session made, panel up: "
              "median %.2f s (%s)" % (s, ", ".join("%.2f" % v for v in seeded)))
        print("bench_demo: floor, the same demo with its key and nothing seeded: median %.2f s (%s)" %
              (b, ", ".join("%.2f" % v for v in bare)))
        print("bench_demo: ratio %.2f against the floor (at most %.1f)" % (ratio, LIMIT))
        return 0 if ratio <= LIMIT else 1
    finally:
        bus.terminate()
        bus.wait()
        x.terminate()
        x.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
