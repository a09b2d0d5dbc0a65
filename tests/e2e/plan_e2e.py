#!/usr/bin/env python3
"""A data plan's warnings end to end: the real ratewick binary under Xvfb and openbox, a real
desktop notification service (notification_server.py, the org.freedesktop.Notifications
interface) and a StatusNotifier tray (sni_watcher.py) on a private D-Bus session bus, and real
packets in a private network namespace.

The profile has a plan of 200,000 bytes with a warning at 80 %. Traffic past 80 % sends the
warning; the program is then killed (a crash: the counts since the last save are lost, the
record of the warning is not); after the restart traffic past 100 % sends the allowance's
notice and no second warning; after an orderly end and another start nothing more comes.
Exactly two notifications in all. The period began 30 quiet days ago, so the pace is nil and
no forecast notice is due at any point. The tray tip carries the plan's line throughout, and
the pictures the StatusNotifier item offers carry the bar in the colour of each level.

xembed: an XEmbed tray (trayer) and no session bus; the docked icon's pixels show the bar in
the warning's colour and then, full, in the allowance's; the warning comes as the tray's balloon.

usage: plan_e2e.py --binary PATH notices|xembed
Exit code 0 pass, 1 fail, 77 skipped (not root, or a tool missing).
"""

import argparse
import ctypes
import datetime
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rwe2e  # noqa: E402
import tray_e2e  # noqa: E402
from rwe2e import APP_ADDRESS, PEER_ADDRESS, ProfileData, TestFailure, check, log  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = tray_e2e.SYSTEM_PYTHON
LIMIT = 200000
# Each datagram is 1428 bytes of IPv4 (1400 of payload, 8 of UDP and 20 of IPv4 header).
PAYLOAD = 1400
DATAGRAM = PAYLOAD + 28
SINK_PORT = 9
# The program looks at its plans a few seconds after the rates last changed (3 s), and the
# capture hands its counts over within a second or so.
NOTICE_TIMEOUT = 15
# How long a start is watched for notices it must not send.
QUIET_SECONDS = 3

SINK = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((%r, %d))
print("ready", flush=True)
while True:
    s.recv(65535)
""" % (PEER_ADDRESS, SINK_PORT)

SENDER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((%r, 40009))
for _ in range(int(sys.argv[1])):
    s.sendto(b"p" * %d, (%r, %d))
""" % (APP_ADDRESS, PAYLOAD, PEER_ADDRESS, SINK_PORT)

# Reads the tray item's pictures (IconPixmap: width, height, ARGB32 in network byte order) as
# a StatusNotifier host does, and prints each one's size and the colours of its bottom row's
# first and last pixels, as JSON.
ICON_READER = """
import json, sys
import dbus
bus = dbus.bus.BusConnection(sys.argv[1])
item = bus.get_object(sys.argv[2], "/StatusNotifierItem")
pixmaps = item.Get("org.kde.StatusNotifierItem", "IconPixmap",
                   dbus_interface="org.freedesktop.DBus.Properties")
out = []
for width, height, data in pixmaps:
    data = bytes(data)
    def pixel(x, y):
        a, r, g, b = data[(y * width + x) * 4:(y * width + x) * 4 + 4]
        return "#%02x%02x%02x" % (r, g, b)
    out.append({"size": int(width), "first": pixel(0, height - 1),
                "last": pixel(width - 1, height - 1)})
print(json.dumps(out))
"""
# The bar's colours: its track, below the warning level, from it, over the allowance.
TRACK, WARNING, OVER = "#303030", "#f0a30a", "#e02424"


def wait_capture(box, program):
    """Returns once the capture holds a packet socket in the program's namespace."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        sockets = rwe2e.run(box.ns_exec(box.app_ns, ["cat", "/proc/net/packet"]))
        if len(sockets.stdout.strip().splitlines()) > 1:
            break
        time.sleep(0.05)
    else:
        raise TestFailure("the capture opened no packet socket:\n" + rwe2e.tail(program.log_path))
    # The socket exists; its filter and ring follow at once.
    time.sleep(0.5)


def send(box, datagrams):
    """`datagrams` UDP datagrams from the program's side to the peer's sink."""
    rwe2e.run(box.ns_exec(box.app_ns, [sys.executable, "-c", SENDER, str(datagrams)]))
    log("sent %d datagrams (%d bytes)" % (datagrams, datagrams * DATAGRAM))


class Run:
    """The sandbox's long-lived parts: the bus with its notification service and tray, and the
    peer's sink."""

    def __init__(self, box, binary, workdir, home):
        self.box = box
        self.binary = binary
        self.workdir = workdir
        self.home = home
        env = dict(os.environ, DISPLAY=box.display)
        box.spawn(["openbox", "--sm-disable"], "openbox.log", env=env)
        self.address = tray_e2e.start_bus(box)
        bus_env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.server = box.spawn([SYSTEM_PYTHON, os.path.join(HERE, "notification_server.py")],
                                "notifications.log", env=bus_env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        check(tray_e2e.read_line(self.server.stdout, 15) == "ready",
              "the notification service did not start:\n" + rwe2e.tail(self.server.log_path))
        self.watcher = box.spawn([SYSTEM_PYTHON, os.path.join(HERE, "sni_watcher.py")],
                                 "watcher.log", env=bus_env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        check(tray_e2e.read_line(self.watcher.stdout, 15) == "ready",
              "the StatusNotifier watcher did not start:\n" + rwe2e.tail(self.watcher.log_path))
        sink = box.spawn(box.ns_exec(box.peer_ns, [sys.executable, "-c", SINK]), "sink.log",
                         stdout=subprocess.PIPE)
        check(tray_e2e.read_line(sink.stdout, 15) == "ready",
              "the peer's sink did not start:\n" + rwe2e.tail(sink.log_path))
        self.notices = []
        self.program = None
        self.service = None
        self.starts = 0

    def start(self):
        """Starts the program for the tray; returns once its icon is registered and its capture
        holds a packet socket."""
        self.starts += 1
        env = self.box.program_env(self.home)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        env["QT_LOGGING_RULES"] = "ratewick.notify.debug=true;ratewick.plans.debug=true"
        self.program = self.box.spawn(
            self.box.ns_exec(self.box.app_ns, [self.binary, "--tray"]),
            "ratewick-%d.log" % self.starts, cwd=self.workdir, env=env)
        line = tray_e2e.read_line(self.watcher.stdout, 20)
        check(line is not None and line.startswith("registered "),
              "no tray icon registered (got %r):\n%s" % (line,
                                                         rwe2e.tail(self.program.log_path)))
        self.service = line.split(" ", 1)[1]
        wait_capture(self.box, self.program)

    def send(self, datagrams):
        send(self.box, datagrams)

    def take_notices(self, timeout):
        """The notifications that arrive within `timeout` seconds, stopping early at the first
        pause of half a second after one arrived (the notices of one check come together)."""
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            wait = min(deadline - time.monotonic(), 0.5) if got else deadline - time.monotonic()
            line = tray_e2e.read_line(self.server.stdout, max(wait, 0))
            if line is None:
                if got:
                    break
                continue
            got.append(json.loads(line))
            log("notification: %s" % line)
        self.notices += got
        return got

    def tip(self, pattern, timeout=10):
        """Waits for the tray tip to match `pattern`; gives the tip. The tip is read as gdbus
        prints it, a line feed as the two characters backslash and n."""
        deadline = time.monotonic() + timeout
        tip = ""
        while time.monotonic() < deadline:
            tip = tray_e2e.tool_tip(self.address, self.service)
            if re.search(pattern, tip):
                return tip
            time.sleep(0.2)
        raise TestFailure("the tray tip does not match %r: %s\n%s" % (
            pattern, tip.strip(), rwe2e.tail(self.program.log_path)))

    def icon_bar(self, first, last):
        """Checks the bottom row of every picture the tray item offers: `first` at its left
        end, `last` at its right end. Gives the sizes offered."""
        result = rwe2e.run([SYSTEM_PYTHON, "-c", ICON_READER, self.address, self.service])
        pictures = json.loads(result.stdout)
        check(pictures, "the tray item offers no pictures")
        for picture in pictures:
            check((picture["first"], picture["last"]) == (first, last),
                  "the %d px picture's bar runs %s..%s, expected %s..%s" % (
                      picture["size"], picture["first"], picture["last"], first, last))
        return sorted(p["size"] for p in pictures)

    def kill(self):
        self.program.kill()
        self.program.wait(timeout=10)
        log("killed (a crash)")

    def end(self):
        tray_e2e.end_program(self.program)


def window_rows(display, window):
    """The pixels of a window as rows of "#rrggbb" (XGetImage of its contents)."""
    xlib = rwe2e._xlib()
    xlib.XGetImage.restype = ctypes.c_void_p
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XGetPixel.restype = ctypes.c_ulong
    xlib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    _, _, width, height = rwe2e.window_geometry(display, window)
    dpy = xlib.XOpenDisplay(display.encode())
    check(dpy, "cannot open display " + display)
    try:
        image = xlib.XGetImage(dpy, window, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        check(image, "XGetImage of window %d failed" % window)
        return [["#%06x" % (xlib.XGetPixel(image, x, y) & 0xFFFFFF) for x in range(width)]
                for y in range(height)]
    finally:
        xlib.XCloseDisplay(dpy)


def bar_rows(rows, colour):
    """The rows that start with a run of `colour` (the bar, from the icon's left edge), as
    (row index, run length)."""
    found = []
    for y, row in enumerate(rows):
        for x0, pixel in enumerate(row):
            if pixel == colour:
                run = 0
                while x0 + run < len(row) and row[x0 + run] == colour:
                    run += 1
                found.append((y, x0, run))
                break
    return found


def check_notice(notice, summary, body_start):
    check(notice["app"] == "Ratewick", "app name %r" % notice["app"])
    check(notice["icon"] == "ratewick", "icon %r" % notice["icon"])
    check(notice["summary"] == summary, "summary %r, expected %r" % (notice["summary"], summary))
    check(notice["body"].startswith(body_start),
          "body %r does not start with %r" % (notice["body"], body_start))


def plan_first_day(today):
    """The plan's period began 30 quiet days ago, so the recent pace is nil and no forecast
    notice is due."""
    return today - datetime.timedelta(days=30)


def plan_attributes(today):
    """The profile file's plan line (its attributes): 60 days of LIMIT bytes holding `today`."""
    return ('period="days" length="60" start="%s" limit="%d" count="both" warn="80"'
            % (plan_first_day(today).isoformat(), LIMIT))


def write_plan_profile(box, today):
    """The run and home folders in `box`, with one profile, Default, under the plan of
    plan_attributes(today); returns (workdir, home)."""
    plan = plan_attributes(today)
    workdir, home = box.run_folders()
    with open(os.path.join(workdir, "profiles", "Default.xml"), "wb") as f:
        f.write(ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0], plan=plan).render())
    return workdir, home


def run_plan_case(binary):
    today = datetime.date.today()
    last = plan_first_day(today) + datetime.timedelta(days=59)
    days_left = (last - today).days + 1
    with rwe2e.Sandbox() as box:
        workdir, home = write_plan_profile(box, today)
        run = Run(box, binary, workdir, home)
        t0 = time.monotonic()

        # First run: nothing counted yet, then 85.7 % of the allowance.
        run.start()
        # A notice sent at the start would be taken with the next ones and fail their count.
        run.tip(r"\\nDefault: 0\.0 of 200 kB, %d days left" % days_left)
        sizes = run.icon_bar(TRACK, TRACK)
        log("tray pictures offered: %s px" % sizes)
        run.send(120)
        got = run.take_notices(NOTICE_TIMEOUT)
        check(len(got) == 1, "expected the warning alone, got %d notices" % len(got))
        check_notice(got[0], "Default: 80 % of the data plan used",
                     "171.4 of 200 kB used; 28.6 kB left for %d days" % days_left)
        run.tip(r"\\nDefault: 171\.4 of 200 kB, %d days left" % days_left)
        run.icon_bar(WARNING, TRACK)
        state = os.path.join(home, ".local", "state", "ratewick", "plan-notices")
        check(os.path.isfile(state), "no plan-notices file at " + state)
        run.kill()

        # Second run, after the crash: the counts since the start are lost, the warning is not
        # sent again, not even when the use crosses 80 % once more; past 100 % the allowance's.
        run.start()
        run.tip(r"\\nDefault: 0\.0 of 200 kB")
        run.send(145)
        got = run.take_notices(NOTICE_TIMEOUT)
        check(len(got) == 1, "expected the allowance's notice alone, got %d: %s" % (
            len(got), [n["summary"] for n in got]))
        check_notice(got[0], "Default: the data plan's allowance is used up",
                     "207.1 of 200 kB used; the period ends on ")
        run.tip(r"\\nDefault: 207\.1 of 200 kB")
        run.icon_bar(OVER, OVER)
        run.end()
        # The plan is written back as it was read, beside the totals that survived the crash.
        saved = ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0], plan=plan_attributes(today))
        saved.add(rwe2e.today(), 0, 145 * DATAGRAM)
        rwe2e.compare_file(os.path.join(workdir, "profiles", "Default.xml"), saved.render())

        # Third run, after an orderly end: the totals were saved, nothing is sent again.
        run.start()
        run.tip(r"\\nDefault: 207\.1 of 200 kB, %d days left" % days_left)
        run.icon_bar(OVER, OVER)
        check(not run.take_notices(QUIET_SECONDS), "a notice after the second restart")
        run.end()
        check(len(run.notices) == 2, "%d notifications in all" % len(run.notices))
        log("exactly two notifications over three runs (%.1f s)" % (time.monotonic() - t0))
        run.server.stdin.close()
        run.watcher.stdin.close()


def run_xembed_case(binary):
    """An XEmbed tray (trayer) and no session bus: the docked icon shows the bar, amber past
    the warning level and red past the allowance, in whole pixels of exactly those colours;
    with no notification service the warning shows in the tray's balloon."""
    today = datetime.date.today()
    with rwe2e.Sandbox() as box:
        workdir, home = write_plan_profile(box, today)
        env = dict(os.environ, DISPLAY=box.display)
        box.spawn(["openbox", "--sm-disable"], "openbox.log", env=env)
        tray_e2e.start_trayer(box, env)
        sink = box.spawn(box.ns_exec(box.peer_ns, [sys.executable, "-c", SINK]), "sink.log",
                         stdout=subprocess.PIPE)
        check(tray_e2e.read_line(sink.stdout, 15) == "ready", "the peer's sink did not start")
        program_env = box.program_env(home)
        program_env["QT_LOGGING_RULES"] = "ratewick.notify.debug=true"
        program = box.spawn(box.ns_exec(box.app_ns, [binary, "--tray"]), "ratewick.log",
                            cwd=workdir, env=program_env)
        icon = tray_e2e.find_tray_icon(box.display, 0, 20)
        check(icon is not None, "no icon docked:\n" + rwe2e.tail(program.log_path))
        _, _, width, height = rwe2e.window_geometry(box.display, icon)
        log("icon docked (%dx%d)" % (width, height))
        wait_capture(box, program)

        def wait_bar(colour, what):
            deadline = time.monotonic() + NOTICE_TIMEOUT
            while time.monotonic() < deadline:
                found = bar_rows(window_rows(box.display, icon), colour)
                if found:
                    return found
                time.sleep(0.3)
            raise TestFailure("no %s bar in the docked icon:\n%s" % (
                what, rwe2e.tail(program.log_path)))

        check(not bar_rows(window_rows(box.display, icon), WARNING),
              "an amber bar with nothing used")
        send(box, 120)
        amber = wait_bar(WARNING, "warning")
        log("amber bar rows (row, start, length): %s" % amber)
        # No notification service: the warning shows in the tray's own balloon, a small window
        # of the program's beside the icon (the main window stays hidden).
        deadline = time.monotonic() + 5
        balloon = None
        while balloon is None and time.monotonic() < deadline:
            result = rwe2e.xdotool(box.display, "search", "--onlyvisible", "--classname",
                                   "ratewick")
            for window in (int(w) for w in result.stdout.split() if int(w) != icon):
                geometry = rwe2e.window_geometry(box.display, window)
                if geometry[3] < 200:
                    balloon = geometry
            time.sleep(0.1)
        check(balloon is not None, "no balloon shown for the warning:\n" +
              rwe2e.tail(program.log_path))
        log("balloon at %d,%d (%dx%d)" % balloon)
        check(len(amber) >= 2, "the bar is %d row(s) high" % len(amber))
        starts = {x0 for _, x0, _ in amber}
        lengths = {length for _, _, length in amber}
        check(len(starts) == 1 and len(lengths) == 1, "the bar's rows differ: %s" % amber)
        x0, length = starts.pop(), lengths.pop()
        rows = window_rows(box.display, icon)
        y = amber[-1][0]
        check(rows[y][x0 + length] == TRACK, "after the amber run: %s" % rows[y][x0 + length])
        # 85.7 % of the icon's width, in whole pixels: the icon was drawn at this size, not
        # scaled from another.
        icon_width = length
        while x0 + icon_width < len(rows[y]) and rows[y][x0 + icon_width] == TRACK:
            icon_width += 1
        check(length == round(icon_width * 85 / 100),
              "a bar of %d px in an icon of %d px" % (length, icon_width))
        send(box, 25)
        red = wait_bar(OVER, "red")
        log("red bar rows: %s" % red)
        check({length for _, _, length in red} == {icon_width}, "the red bar is not full")
        check(not bar_rows(window_rows(box.display, icon), WARNING),
              "amber left in the icon")
        tray_e2e.end_program(program)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("case", choices=["notices", "xembed"])
    args = parser.parse_args()
    if args.case == "xembed":
        rwe2e.require_environment(("ip", "sysctl", "Xvfb", "xdotool", "openbox", "trayer"))
        return rwe2e.run_case(lambda: run_xembed_case(args.binary))
    rwe2e.require_environment(("ip", "sysctl", "Xvfb", "openbox", "dbus-daemon", "gdbus"))
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, gi"], capture_output=True)
    if probe.returncode != 0:
        rwe2e.skip("python3-dbus and python3-gi are not installed")
    return rwe2e.run_case(lambda: run_plan_case(args.binary))


if __name__ == "__main__":
    sys.exit(main())
