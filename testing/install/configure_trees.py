#!/usr/bin/env python3
"""What a configure says and builds, on scratch trees and without compiling: a build with no
deployment settings says it cannot sign in, naming QUIV_API_URL; one with them (a file read by
cmake -C, as `make build DEPLOYMENT=…` gives it) names its service; a setting of the wrong form stops
the configure, naming it. The programs' tree (`make build`) links the seven installed programs and
nothing else, in no more steps than the package's tree (`make package`).

usage: configure_trees.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from checks import check, verdict

PROGRAMS = {"quivctl", "quivlets", "quivlets-hands", "quivlets-kws", "quivlets-node-shell", "quivlets-rader",
            "quivlets-stt"}
CONFIGURE_WAIT = 240


def configure(source, tree, *extra):
    argv = ["cmake", "-S", source, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQUIV_TESTS=OFF",
            "-DQUIV_BENCH=OFF", *extra]
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=CONFIGURE_WAIT)
    return r.returncode, " ".join(r.stderr.split())


def linked(tree):
    """The programs `ninja all` would link, and how many steps it takes."""
    r = subprocess.run(["ninja", "-C", tree, "-t", "commands", "all"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=CONFIGURE_WAIT)
    lines = r.stdout.splitlines()
    outs = set()
    for line in lines:
        m = re.search(r" -o (\S+)", line)
        if m and (m.group(1).startswith("bin/") or "/bin/" in m.group(1)) and not m.group(1).endswith(".o"):
            outs.add(os.path.basename(m.group(1)))
    return outs, len(lines)


def main():
    source = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="configure-trees-")
    try:
        programs = os.path.join(scratch, "programs")
        rc, err = configure(source, programs, "-DCMAKE_INSTALL_PREFIX=/usr/local")
        if not check(rc == 0, f"the programs' tree configures: {err[-1500:]}"):
            return 1
        check("This build has no Quivlets service set up: it runs, but cannot sign in. Set QUIV_API_URL" in err,
              f"a build without settings says it cannot sign in, naming QUIV_API_URL: {err[-600:]}")
        outs, steps = linked(programs)
        check(outs == PROGRAMS, f"the programs' tree links the installed programs alone: {sorted(outs ^ PROGRAMS)}")

        deployment = os.path.join(scratch, "deployment.cmake")
        with open(deployment, "w") as f:
            f.write('set(QUIV_API_URL "https://api.example.test" CACHE STRING "")\n'
                    'set(QUIV_FIREBASE_KEY "AIzaSyA-0123456789abcdefghijklmnopqrstu" CACHE STRING "")\n'
                    'set(QUIV_GOOGLE_CLIENT_ID "12345-abc.apps.googleusercontent.com" CACHE STRING "")\n'
                    'set(QUIV_GOOGLE_CLIENT_SECRET "GOCSPX-0123456789abcdefghijklmnopq" CACHE STRING "")\n'
                    'set(QUIV_SOCIAL_SOCKET_URL "wss://social.example.test/ws" CACHE STRING "")\n')
        package = os.path.join(scratch, "package")
        rc, err = configure(source, package, "-C", deployment, "-DCMAKE_INSTALL_PREFIX=/usr")
        if check(rc == 0, f"the package's tree configures with a deployment file: {err[-1500:]}"):
            check("Quivlets service: https://api.example.test; Google sign-in: set up; messages: "
                  "wss://social.example.test/ws" in err, f"configure names the service: {err[-600:]}")
            pkg_outs, pkg_steps = linked(package)
            check(pkg_outs == PROGRAMS, f"the package's tree links the installed programs alone: {sorted(pkg_outs ^ PROGRAMS)}")
            check(steps <= pkg_steps, f"the programs' tree takes no more steps than the package's ({steps} > {pkg_steps})")

        # A service without its sign-in settings says so; a setting of the wrong form stops the configure.
        rc, err = configure(source, os.path.join(scratch, "bare"), "-DQUIV_API_URL=https://api.example.test")
        check(rc == 0 and "Google sign-in: not set up; messages: not set up" in err,
              f"a service without sign-in settings says Google sign-in is not set up: {err[-400:]}")
        for setting, value, words in (("QUIV_API_URL", "http://api.example.test", "QUIV_API_URL must be an https address"),
                                      ("QUIV_GOOGLE_CLIENT_SECRET", "a secret", "QUIV_GOOGLE_CLIENT_SECRET must hold no blank"),
                                      ("QUIV_LIVEKIT_ORIGIN", "wss://media.example.test/room", "QUIV_LIVEKIT_ORIGIN must be a wss:// origin")):
            tree = os.path.join(scratch, "bad-" + setting.lower())
            rc, err = configure(source, tree, f"-D{setting}={value}")
            check(rc != 0 and words in err, f"{setting}={value!r} stops the configure, naming it: {err[-400:]}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return verdict("configure names the service and the programs' tree builds the programs alone")


if __name__ == "__main__":
    sys.exit(main())
