#!/usr/bin/python3
# UPower and power-profiles-daemon of the test's own on a private bus: owns org.freedesktop.UPower
# (property OnBattery) and net.hadess.PowerProfiles (property ActiveProfile), prints "ready", and
# reads commands on standard input: "battery 1" / "battery 0" and "profile NAME", each setting the
# property and signalling its change as the services do. Ends when standard input closes.
import argparse
import sys

from gi.repository import Gio, GLib

UPOWER = """<node><interface name="org.freedesktop.UPower">
<property name="OnBattery" type="b" access="read"/></interface></node>"""
PROFILES = """<node><interface name="net.hadess.PowerProfiles">
<property name="ActiveProfile" type="s" access="readwrite"/></interface></node>"""

ap = argparse.ArgumentParser()
ap.add_argument("--address", required=True)
ap.add_argument("--no-profiles", action="store_true")
args = ap.parse_args()

state = {"OnBattery": False, "ActiveProfile": "balanced"}
conn = Gio.DBusConnection.new_for_address_sync(
    args.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)


def get_prop(connection, sender, path, iface, name):
    if name == "OnBattery":
        return GLib.Variant("b", state["OnBattery"])
    return GLib.Variant("s", state["ActiveProfile"])


def changed(path, iface, name, value):
    conn.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     GLib.Variant("(sa{sv}as)", (iface, {name: value}, [])))


up = Gio.DBusNodeInfo.new_for_xml(UPOWER).interfaces[0]
conn.register_object("/org/freedesktop/UPower", up, None, get_prop, None)
Gio.bus_own_name_on_connection(conn, "org.freedesktop.UPower", Gio.BusNameOwnerFlags.NONE, None, None)
if not args.no_profiles:
    pp = Gio.DBusNodeInfo.new_for_xml(PROFILES).interfaces[0]
    conn.register_object("/net/hadess/PowerProfiles", pp, None, get_prop, None)
    Gio.bus_own_name_on_connection(conn, "net.hadess.PowerProfiles", Gio.BusNameOwnerFlags.NONE, None, None)
loop = GLib.MainLoop()


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if len(words) == 2 and words[0] == "battery":
        state["OnBattery"] = words[1] == "1"
        changed("/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery", GLib.Variant("b", state["OnBattery"]))
    elif len(words) == 2 and words[0] == "profile":
        state["ActiveProfile"] = words[1]
        changed("/net/hadess/PowerProfiles", "net.hadess.PowerProfiles", "ActiveProfile",
                GLib.Variant("s", words[1]))
    conn.flush_sync(None)
    print("ok", flush=True)
    return True


# Owning the names is asked for above; one round trip makes sure the bus has handled the requests.
conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", None, None,
               Gio.DBusCallFlags.NONE, -1, None)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
print("ready", flush=True)
loop.run()
