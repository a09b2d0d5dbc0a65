#!/usr/bin/env python3
"""End-to-end test of the per-network day totals of the real program, under Xvfb, with real
packets in a private network namespace and python3-dbusmock's NetworkManager on a private bus
standing in for the system bus.

The program's side has a default route through the peer. While known UDP traffic flows, the
stand-in's active connection on the program's interface goes from "Home" to the phone's hotspot
"Pixel 7"; then NetworkManager goes away and the gateway's network ("Network 1") counts; then
the gateway's hardware address changes and a new network ("Network 2") starts. After a normal
end `--report --by network` gives each network exactly its share, and a profile bound to the
hotspot counted exactly what was sent while the host was on it. Exits 77 (skipped) when not
root, or when Xvfb, dbus-daemon or python3-dbusmock is missing.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rwe2e  # noqa: E402
from rwe2e import PEER_ADDRESS, TestFailure, check, log  # noqa: E402

# The system's own interpreter: python3-dbusmock and python3-dbus are Debian's.
SYSTEM_PYTHON = "/usr/bin/python3"
# How long the program may take to see a change of network (a D-Bus signal, or a neighbour
# message and a read of the routes).
SWITCH_SECONDS = 1.5

SENDER = r"""
import json, socket, sys, time
sizes = [int(size) for size in sys.argv[1:]]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(5)
up = down = 0
for size in sizes:
    sock.sendto(b"n" * size, ("%s", 5001))
    up += size + 28
    down += len(sock.recv(65535)) + 28
print(json.dumps({"down": down, "up": up}))
""" % PEER_ADDRESS

# Drives the stand-in through its mock interface: `setup` makes a Wi-Fi device on the program's
# interface with the two access points and connections, `activate` and `deactivate` bring one
# up and down. Prints the object paths as JSON.
DRIVER = r"""
import dbus, json, sys
bus = dbus.bus.BusConnection(sys.argv[1])
mock = dbus.Interface(bus.get_object("org.freedesktop.NetworkManager", "/org/freedesktop"),
                      "org.freedesktop.DBus.Mock")
action, state = sys.argv[2], json.loads(sys.argv[3])
if action == "setup":
    device = mock.AddWiFiDevice("wlan0", "rw-app", dbus.Int32(100))
    for key, ssid, mac in (("home", "Home", "02:00:00:00:00:10"),
                           ("hotspot", "Pixel 7", "02:00:00:00:00:20")):
        state[key + "Ap"] = mock.AddAccessPoint(
            device, key, ssid, mac, dbus.UInt32(2), dbus.UInt32(2412), dbus.UInt32(54000),
            dbus.Byte(70), dbus.UInt32(0x100))
        state[key] = mock.AddWiFiConnection(device, key, ssid, "")
        settings = bus.get_object("org.freedesktop.NetworkManager", state[key]).GetSettings(
            dbus_interface="org.freedesktop.NetworkManager.Settings.Connection")
        state[key + "Uuid"] = settings["connection"]["uuid"]
    state["device"] = device
elif action == "activate":
    key = sys.argv[4]
    state["active"] = mock.AddActiveConnection([state["device"]], state[key],
                                               state[key + "Ap"], "a" + key, dbus.UInt32(2))
elif action == "deactivate":
    mock.RemoveActiveConnection(state["device"], state["active"])
print(json.dumps({k: str(v) for k, v in state.items()}))
"""


class StandInNetworkManager:
    """A private dbus-daemon and python3-dbusmock's NetworkManager on it."""

    def __init__(self, box):
        self.daemon = box.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                "dbus.log", stdout=subprocess.PIPE)
        self.address = self.daemon.stdout.readline().decode().strip()
        check(self.address.startswith("unix:"), "the private bus did not start")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = box.spawn([SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template",
                               "networkmanager"], "networkmanager.log", env=env)
        deadline = time.monotonic() + 10
        while not self._owned():
            check(time.monotonic() < deadline, "the stand-in did not take NetworkManager's name")
            time.sleep(0.1)
        self.state = self.drive("setup")

    def _owned(self):
        result = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply",
                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.NetworkManager"],
                                capture_output=True, text=True, timeout=10)
        return "boolean true" in result.stdout

    def drive(self, action, *extra):
        result = subprocess.run([SYSTEM_PYTHON, "-c", DRIVER, self.address, action,
                                 json.dumps(getattr(self, "state", {}))] + list(extra),
                                capture_output=True, text=True, timeout=20)
        check(result.returncode == 0, "the stand-in refused %s:\n%s" % (action, result.stderr))
        self.state = json.loads(result.stdout)
        return self.state

    def stop(self):
        rwe2e.stop_process(self.mock)


def send(box, sizes):
    sent = subprocess.run(box.ns_exec(box.app_ns, [sys.executable, "-c", SENDER] +
                                      [str(size) for size in sizes]),
                          capture_output=True, text=True, timeout=60)
    check(sent.returncode == 0, "the sender did not run:\n" + sent.stderr)
    return json.loads(sent.stdout)


def run_case(binary):
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        rwe2e.run(box.ns_exec(box.app_ns, ["ip", "route", "add", "default", "via",
                                           PEER_ADDRESS, "dev", "rw-app"]))
        manager = StandInNetworkManager(box)
        manager.drive("activate", "home")
        # The phone's plan: a profile bound to the hotspot's connection, of every address.
        os.makedirs(os.path.join(workdir, "profiles"), exist_ok=True)
        with open(os.path.join(workdir, "profiles", "Hotspot.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<Profiles><Profile><name>Hotspot</name><ip></ip>'
                    '<network>nm/%s</network><ipFilter>*.*.*.*</ipFilter>'
                    '<portFilter>0</portFilter></Profile></Profiles>\n'
                    % manager.state["hotspotUuid"])
        peer = rwe2e.start_peer(box)
        env = box.program_env(home)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = manager.address
        program = box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir,
                            env=env)
        rwe2e.wait_for_window(box.display, "Ratewick", program, rwe2e.WINDOW_TIMEOUT, "Error")
        check(not rwe2e.find_windows(box.display, "Error"), "an Error box appeared")

        first_mac = rwe2e.run(box.ns_exec(box.peer_ns, ["cat", "/sys/class/net/rw-peer/address"]))
        first_mac = first_mac.stdout.strip()
        sent_per_network = {}
        sent_per_network["Home"] = send(box, [100, 1400, 7])
        time.sleep(rwe2e.DRAIN_SECONDS)
        manager.drive("deactivate")
        manager.drive("activate", "hotspot")
        time.sleep(SWITCH_SECONDS)
        sent_per_network["Pixel 7"] = send(box, [512, 1472, 64, 300])
        time.sleep(rwe2e.DRAIN_SECONDS)
        manager.stop()
        time.sleep(SWITCH_SECONDS)
        sent_per_network["Network 1"] = send(box, [33, 900])
        time.sleep(rwe2e.DRAIN_SECONDS)
        # Another router takes the gateway's address.
        rwe2e.run(box.ns_exec(box.peer_ns, ["ip", "link", "set", "rw-peer", "address",
                                            "02:00:00:00:00:99"]))
        rwe2e.run(box.ns_exec(box.app_ns, ["ip", "neigh", "flush", "dev", "rw-app"]))
        resolving = send(box, [1])  # resolves the new hardware address
        time.sleep(SWITCH_SECONDS)
        sent_per_network["Network 2"] = send(box, [250, 250, 250])
        time.sleep(rwe2e.DRAIN_SECONDS)
        program.terminate()
        try:
            program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise TestFailure("the program did not end after SIGTERM")
        check(program.returncode == 0, "the program ended with %s:\n%s" % (
            program.returncode, rwe2e.tail(program.log_path)))
        peer.stdin.close()

        del env["DISPLAY"]
        made = rwe2e.run(box.ns_exec(box.app_ns, [binary, "--report", "--format", "csv",
                                                  "--by", "network"]),
                         cwd=workdir, env=env, check_rc=False)
        check(made.returncode == 0 and made.stderr == "",
              "the report ended with %d: %s" % (made.returncode, made.stderr))
        if rwe2e.today() != day:
            rwe2e.skip("the day changed during the run")
        lines = made.stdout.splitlines()
        check(lines[0] == "date,network,name,download,upload", "the columns: " + lines[0])
        year, month, mday = day
        date = "%04d-%02d-%02d" % (year, month + 1, mday + 1)
        got = {}
        ids = {}
        for line in lines[1:]:
            fields = line.split(",")
            if fields[0] == date:
                got[fields[2]] = {"down": int(fields[3]), "up": int(fields[4])}
                ids[fields[2]] = fields[1]
        log("sent per network: %s; the report: %s" % (sent_per_network, got))
        log("ids: %s" % ids)
        # The datagram that resolved the new gateway, and its answer, go to either gateway
        # network or to none (while the new gateway is unresolved the interface has no network).
        for name, sent in sent_per_network.items():
            shown = got.get(name)
            check(shown is not None, "no row for %s:\n%s" % (name, made.stdout))
            for direction in ("down", "up"):
                extra = shown[direction] - sent[direction]
                allowed = (0, resolving[direction]) if name.startswith("Network ") else (0,)
                check(extra in allowed, "%s: %s, sent %s (and %s resolving)" % (
                    name, shown, sent, resolving))
        for direction in ("down", "up"):
            extra = sum(got[n][direction] - sent_per_network[n][direction]
                        for n in ("Network 1", "Network 2"))
            check(extra in (0, resolving[direction]), "the resolving traffic counted twice")
        check(set(got) == set(sent_per_network),
              "other networks: %s" % sorted(set(got) - set(sent_per_network)))
        check(ids["Home"].startswith("nm/") and ids["Pixel 7"].startswith("nm/") and
              ids["Home"] != ids["Pixel 7"], "the connections' ids: %s" % ids)
        check(ids["Network 1"] == "gateway/rw-app/" + first_mac,
              "the gateway's id: %s" % ids["Network 1"])
        check(ids["Network 2"] == "gateway/rw-app/02:00:00:00:00:99",
              "the new gateway's id: %s" % ids["Network 2"])
        check(oct(os.stat(os.path.join(workdir, "networks.sqlite")).st_mode & 0o777) == "0o600",
              "networks.sqlite is not private to its user")

        # The profile bound to the hotspot counted while the host was on it, and only then.
        made = rwe2e.run(box.ns_exec(box.app_ns, [binary, "--report", "--format", "csv"]),
                         cwd=workdir, env=env, check_rc=False)
        check(made.returncode == 0, "the profile report ended with %d" % made.returncode)
        rows = [line.split(",") for line in made.stdout.splitlines()
                if line.startswith(date + ",Hotspot,")]
        log("the hotspot's profile: %s" % rows)
        check(len(rows) == 1 and [int(rows[0][2]), int(rows[0][3])] == [
            sent_per_network["Pixel 7"]["down"], sent_per_network["Pixel 7"]["up"]],
            "the hotspot's profile counted %s, sent on the hotspot %s" % (
                rows, sent_per_network["Pixel 7"]))


def main_with_stand_in(case):
    """The command line of a case that runs the program beside the stand-in NetworkManager:
    `--binary PATH`; skipped (77) when what the stand-in needs is missing."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    rwe2e.require_environment(("ip", "sysctl", "Xvfb", "xdotool", "dbus-daemon", "dbus-send"))
    if subprocess.run([SYSTEM_PYTHON, "-c", "import dbusmock"], capture_output=True).returncode:
        rwe2e.skip("python3-dbusmock is not installed")
    if not os.access(args.binary, os.X_OK):
        print("no program binary at " + args.binary)
        return 1
    return rwe2e.run_case(lambda: case(args.binary))


def main():
    return main_with_stand_in(run_case)


if __name__ == "__main__":
    sys.exit(main())
