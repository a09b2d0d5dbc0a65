#!/usr/bin/python3
"""A desktop notification service on a private session bus, for the plan test.

usage: notification_server.py
Takes the name org.freedesktop.Notifications on the bus named by DBUS_SESSION_BUS_ADDRESS and
serves freedesktop.org's notification interface (Notify, CloseNotification,
GetCapabilities, GetServerInformation, the NotificationClosed signal) as a notification daemon
does. Says "ready" on stdout once it holds the name, then prints one line of JSON for every
notification it is given: {"app", "replaces", "icon", "summary", "body", "timeout", "id",
"urgency"} (the urgency hint's value when it came as a byte, the D-Bus type freedesktop.org's
notification interface gives it;
null when absent; "not a byte" otherwise).

Runs with Debian's python3 (python3-dbus, python3-gi); ends when stdin closes or on SIGTERM.
"""

import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last_id += 1
        urgency = hints.get("urgency")
        if urgency is not None:
            urgency = int(urgency) if isinstance(urgency, dbus.Byte) else "not a byte"
        print(json.dumps({"app": str(app), "replaces": int(replaces), "icon": str(icon),
                          "summary": str(summary), "body": str(body), "timeout": int(timeout),
                          "id": self.last_id, "urgency": urgency}), flush=True)
        return dbus.UInt32(self.last_id)

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        # NOTIFY_CAPABILITIES (comma-separated) stands in for another kind of server, one that
        # reads markup ("body,body-markup") say.
        wanted = os.environ.get("NOTIFY_CAPABILITIES", "body")
        return dbus.Array([c for c in wanted.split(",") if c], signature="s")

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("ratewick-test", "Ratewick", "1", "1.2")

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    name = dbus.service.BusName(NAME, bus)  # noqa: F841 (held while running)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()
    del server


if __name__ == "__main__":
    main()
