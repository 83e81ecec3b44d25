#!/usr/bin/python3
# A notification server of the test's own on a private bus: owns org.freedesktop.Notifications,
# records every Notify call (one JSON object a line in the file given with --record), answers
# GetCapabilities with the --caps list and GetServerInformation, and, on the test's request through
# its own interface org.quivlets.Test (Invoke(u id, s action), Close(u id, u reason)), emits
# ActionInvoked or NotificationClosed as a desktop would. Prints "ready" once the name is owned.
import argparse
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.quivlets.Test">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Close"><arg type="u" direction="in"/><arg type="u" direction="in"/></method>
  </interface>
</node>
"""

ap = argparse.ArgumentParser()
ap.add_argument("--address", required=True)
ap.add_argument("--record", required=True)
ap.add_argument("--caps", default="actions,body")
args = ap.parse_args()

caps = [c for c in args.caps.split(",") if c]
# "zero-id" is no capability: the server then answers every Notify with the id 0, as a broken one does.
zero_id = "zero-id" in caps
caps = [c for c in caps if c != "zero-id"]
next_id = [0]
record = open(args.record, "a", buffering=1)
conn = Gio.DBusConnection.new_for_address_sync(
    args.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)


def emit(name, params):
    conn.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", name, params)


def on_call(connection, sender, path, iface, method, params, invocation):
    p = params.unpack()
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = p
        if replaces:
            nid = replaces
        else:
            next_id[0] += 1
            nid = next_id[0]
        record.write(json.dumps({"id": nid, "app": app, "replaces": replaces, "summary": summary, "body": body,
                                 "actions": actions, "timeout": timeout}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (0 if zero_id else nid,)))
    elif method == "CloseNotification":
        record.write(json.dumps({"closed": p[0]}) + "\n")
        invocation.return_value(None)
        emit("NotificationClosed", GLib.Variant("(uu)", (p[0], 3)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("quiv-test-notifyd", "quivlets", "1.0", "1.2")))
    elif method == "Invoke":
        emit("ActionInvoked", GLib.Variant("(us)", (p[0], p[1])))
        invocation.return_value(None)
    elif method == "Close":
        emit("NotificationClosed", GLib.Variant("(uu)", (p[0], p[1])))
        invocation.return_value(None)


for iface in node.interfaces:
    conn.register_object("/org/freedesktop/Notifications", iface, on_call, None, None)

loop = GLib.MainLoop()


def acquired(*_):
    print("ready", flush=True)


def lost(*_):
    sys.stderr.write("notify_server: lost the name\n")
    loop.quit()


Gio.bus_own_name_on_connection(conn, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired, lost)
loop.run()
