#!/usr/bin/python3
# A stand-in for `systemctl --user` where no user manager runs: records its argv (one JSON list a line
# in $QUIVLETS_FAKE_SYSTEMCTL_LOG) and answers is-enabled, enable, disable, start, stop,
# import-environment, daemon-reload and show -p NeedDaemonReload --value from a JSON state file
# ($QUIVLETS_FAKE_SYSTEMCTL_STATE: {"units": {"name.service": {"enabled": b, "active": b,
# "need_reload": b}}, "no_manager": b, "environment": {name: value}, "reloads": n}), printing what
# systemctl prints.
import json
import os
import sys

state_path = os.environ.get("QUIVLETS_FAKE_SYSTEMCTL_STATE", "")
log_path = os.environ.get("QUIVLETS_FAKE_SYSTEMCTL_LOG", "")
args = sys.argv[1:]
if log_path:
    with open(log_path, "a") as f:
        f.write(json.dumps(args) + "\n")

try:
    with open(state_path) as f:
        state = json.load(f)
except (OSError, ValueError):
    state = {}
units = state.setdefault("units", {})


def save():
    if state_path:
        tmp = state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, state_path)


def fail(text, code=1):
    sys.stderr.write(text + "\n")
    sys.exit(code)


if state.get("no_manager"):
    fail("Failed to connect to bus: No medium found")
if not args or args[0] != "--user":
    fail("fake systemctl: only --user is served")
args = args[1:]
if args and args[0] == "import-environment":
    # The manager takes the named variables from the caller's environment; unset ones are skipped.
    env = state.setdefault("environment", {})
    for name in args[1:]:
        if name in os.environ:
            env[name] = os.environ[name]
    save()
    sys.exit(0)
if args == ["daemon-reload"]:
    for u in units.values():
        u["need_reload"] = False
    state["reloads"] = state.get("reloads", 0) + 1
    save()
    sys.exit(0)
if len(args) == 5 and args[:4] == ["show", "-p", "NeedDaemonReload", "--value"]:
    u = units.get(args[4])
    print("yes" if u and u.get("need_reload") else "no")
    sys.exit(0)
now = "--now" in args
args = [a for a in args if a != "--now"]
if len(args) != 2:
    fail("fake systemctl: want one verb and one unit")
verb, unit = args
if not unit.endswith(".service"):
    unit += ".service"
u = units.get(unit)

if verb == "is-enabled":
    if u is None:
        fail("Failed to get unit file state for %s: No such file or directory" % unit)
    print("enabled" if u.get("enabled") else "disabled")
    sys.exit(0 if u.get("enabled") else 1)
if verb == "enable":
    if u is None:
        fail("Failed to enable unit: Unit file %s does not exist." % unit)
    if not u.get("enabled"):
        print("Created symlink /home/user/.config/systemd/user/default.target.wants/%s" % unit)
    u["enabled"] = True
    if now:
        u["active"] = True
    save()
    sys.exit(0)
if verb == "disable":
    if u is None or u.get("fail_disable"):
        fail("Failed to disable unit: Unit file %s does not exist." % unit)
    if u.get("enabled"):
        print("Removed \"/home/user/.config/systemd/user/default.target.wants/%s\"." % unit)
    u["enabled"] = False
    if now:
        u["active"] = False
    save()
    sys.exit(0)
if verb == "start":
    if u is None:
        fail("Failed to start %s: Unit %s not found." % (unit, unit), 5)
    u["active"] = True
    save()
    sys.exit(0)
if verb == "stop":
    if u is None:
        fail("Failed to stop %s: Unit %s not loaded." % (unit, unit), 5)
    u["active"] = False
    save()
    sys.exit(0)
fail("Unknown command verb %s." % verb)
