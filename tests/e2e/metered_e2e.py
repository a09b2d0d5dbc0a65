#!/usr/bin/env python3
"""End-to-end test of a plan's "mark the network as metered" action in the real program, under
Xvfb, with real packets in a private network namespace and python3-dbusmock's NetworkManager on
a private bus standing in for the system bus.

The host is on the phone's hotspot "Pixel 7"; a profile bound to it has a plan of 10 kB whose
action at the allowance marks the network metered. Traffic past the allowance marks the
connection metered (connection.metered = 1 in the stand-in's settings), once, and Ratewick keeps
what it changed in its state folder. A second run, with that record moved to an earlier period,
sets the connection back to what it was (0) and forgets the record. Exits 77 (skipped) when not
root, or when Xvfb, dbus-daemon or python3-dbusmock is missing.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rwe2e  # noqa: E402
from networks_e2e import (SYSTEM_PYTHON, StandInNetworkManager,  # noqa: E402
                          main_with_stand_in, send)
from rwe2e import PEER_ADDRESS, TestFailure, check, log  # noqa: E402

# The plan check follows the rates by 3 s; NetworkManager's answer comes at once.
MARK_SECONDS = 20

METERED_OF = r"""
import dbus, sys
bus = dbus.bus.BusConnection(sys.argv[1])
settings = bus.get_object("org.freedesktop.NetworkManager", sys.argv[2]).GetSettings(
    dbus_interface="org.freedesktop.NetworkManager.Settings.Connection")
print(int(settings["connection"].get("metered", -1)))
"""


def metered_of(manager, key):
    result = subprocess.run([SYSTEM_PYTHON, "-c", METERED_OF, manager.address,
                             manager.state[key]], capture_output=True, text=True, timeout=20)
    check(result.returncode == 0, "the stand-in's settings:\n" + result.stderr)
    return int(result.stdout)


def wait_for(what, condition, seconds=MARK_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, what)
        time.sleep(0.25)


def updates(manager):
    """The Update calls the stand-in has had (dbusmock logs each method call)."""
    with open(manager.mock.log_path, errors="replace") as f:
        return sum(1 for line in f if " Update " in line or line.rstrip().endswith(" Update"))


def start(box, binary, workdir, env):
    program = box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir, env=env)
    rwe2e.wait_for_window(box.display, "Ratewick", program, rwe2e.WINDOW_TIMEOUT, "Error")
    return program


def stop(program):
    program.terminate()
    try:
        program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise TestFailure("the program did not end after SIGTERM")
    check(program.returncode == 0, "the program ended with %s:\n%s" % (
        program.returncode, rwe2e.tail(program.log_path)))


def marked_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]


def run_case(binary):
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        rwe2e.run(box.ns_exec(box.app_ns, ["ip", "route", "add", "default", "via",
                                           PEER_ADDRESS, "dev", "rw-app"]))
        manager = StandInNetworkManager(box)
        manager.drive("activate", "hotspot")
        uuid = manager.state["hotspotUuid"]
        os.makedirs(os.path.join(workdir, "profiles"), exist_ok=True)
        with open(os.path.join(workdir, "profiles", "Hotspot.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<Profiles><Profile><name>Hotspot</name><ip></ip>'
                    '<network>nm/%s</network><ipFilter>*.*.*.*</ipFilter>'
                    '<portFilter>0</portFilter>'
                    '<plan period="month" start="1" limit="10000" count="both" warn="80" '
                    'atAllowance="metered"/></Profile></Profiles>\n' % uuid)
        peer = rwe2e.start_peer(box)
        env = box.program_env(home)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = manager.address
        # Plans are looked at after the shown rates change: the hotspot's profile is shown.
        with open(os.path.join(home, ".config", "ratewick", "ratewick.conf"), "a") as f:
            f.write("[window]\nprofile=Hotspot\n")
        record = os.path.join(home, ".local", "state", "ratewick", "metered-marks")

        program = start(box, binary, workdir, env)
        check(metered_of(manager, "hotspot") == -1, "the hotspot was metered before")
        send(box, [1400] * 10)  # over 14 kB both ways (the peer answers short), past it
        wait_for("the hotspot was not marked metered:\n" + rwe2e.tail(program.log_path),
                 lambda: metered_of(manager, "hotspot") == 1)
        wait_for("the mark was not recorded", lambda: marked_lines(record))
        lines = marked_lines(record)
        log("recorded: %s" % lines)
        check(len(lines) == 1 and lines[0][0] == uuid and lines[0][1] == "0" and
              lines[0][3] == "Hotspot", "the record: %s" % lines)
        # More traffic and more checks: the allowance acts once a period.
        send(box, [1400] * 4)
        time.sleep(6)
        stop(program)
        check(updates(manager) == 1, "the stand-in had %d updates" % updates(manager))

        # The next period: the record's period moved to an earlier one, as a month later.
        with open(record) as f:
            text = f.read()
        with open(record, "w") as f:
            f.write(text.replace("\t" + lines[0][2] + "\t", "\t2000-01-01\t"))
        program = start(box, binary, workdir, env)
        wait_for("the hotspot was not set back:\n" + rwe2e.tail(program.log_path),
                 lambda: metered_of(manager, "hotspot") == 0)
        wait_for("the record kept the mark", lambda: not marked_lines(record))
        stop(program)
        check(updates(manager) == 2, "the stand-in had %d updates" % updates(manager))
        peer.stdin.close()


def main():
    return main_with_stand_in(run_case)


if __name__ == "__main__":
    sys.exit(main())
