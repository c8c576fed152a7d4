#!/usr/bin/python3
"""Prints, as JSON, the accessible tree that the web views' processes publish on the session's
AT-SPI bus: every object that carries a DOM id, with its name, description, role and states, in
document order. Run with Debian's /usr/bin/python3 (python3-gi) on the test's own session bus.

WebKit publishes each page's tree from its web process as an AT-SPI socket for the window to
embed; GTK 4.8 embeds none, so the tree is read here from each web process's root itself."""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ROOTS = "/org/a11y/webkit/accessible"
ACCESSIBLE = "org.a11y.atspi.Accessible"
# AT-SPI's state numbers (AtspiStateType), those the tests read.
STATES = {4: "checked", 7: "editable", 8: "enabled", 11: "focusable", 12: "focused",
          20: "pressed", 24: "sensitive", 25: "showing", 30: "visible"}


def main():
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                None, GLib.VariantType("(s)"), 0, 10000, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def call(name, path, interface, method, args, reply):
        return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply), 0,
                             10000, None).unpack()

    def prop(name, path, key):
        return call(name, path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (ACCESSIBLE, key)), "(v)")[0]

    out = []

    def walk(name, path, depth):
        attributes = call(name, path, ACCESSIBLE, "GetAttributes", None, "(a{ss})")[0]
        if "id" in attributes:
            words = call(name, path, ACCESSIBLE, "GetState", None, "(au)")[0]
            states = [STATES[i] for i in STATES if (words[i // 32] >> (i % 32)) & 1]
            out.append({"id": attributes["id"], "name": prop(name, path, "Name"),
                        "description": prop(name, path, "Description"),
                        "role": call(name, path, ACCESSIBLE, "GetRole", None, "(u)")[0],
                        "states": states})
        if depth > 64:
            return
        for child_name, child_path in call(name, path, ACCESSIBLE, "GetChildren", None,
                                           "(a(so))")[0]:
            walk(child_name, child_path, depth + 1)

    names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "ListNames", None, "(as)")[0]
    roots = 0
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            xml = call(name, ROOTS, "org.freedesktop.DBus.Introspectable", "Introspect", None,
                       "(s)")[0]
        except GLib.Error:
            continue  # not a web process
        for node in Gio.DBusNodeInfo.new_for_xml(xml).nodes:
            roots += 1
            walk(name, ROOTS + "/" + node.path, 0)
    json.dump({"roots": roots, "objects": out}, sys.stdout)


if __name__ == "__main__":
    main()
