#!/usr/bin/env python3
"""The tray of today's desktops, end to end: the real ratewick binary under Xvfb with a window
manager that iconifies (openbox), and a real StatusNotifier watcher and host on a private
D-Bus session bus (dbus-daemon), the kind of tray of KDE Plasma, GNOME's AppIndicator
extension, XFCE and Cinnamon.

An XEmbed tray (trayer, the older kind of panels and window managers) is tested too: there a
double click restores, and single and right clicks do nothing.

usage: tray_e2e.py --binary PATH status-notifier|start-in-tray|xembed
start-in-tray: started with --tray (as the autostart entry does), the program shows no window,
puts its icon in the tray, and the activation brings the window up.
Exit code 0 pass, 1 fail, 77 skipped (not root, or a tool missing).
"""

import argparse
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rwe2e  # noqa: E402
from rwe2e import APP_ADDRESS, ProfileData, TestFailure, check, log  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's interpreter: python3-dbus and python3-gi are Debian packages.
SYSTEM_PYTHON = "/usr/bin/python3"
WINDOW_TIMEOUT = 30
ITEM_PATH = "/StatusNotifierItem"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"


def read_line(stream, timeout):
    """One line from a pipe, or None when none comes within `timeout` seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        return None
    return stream.readline().decode(errors="replace").strip()


def start_bus(box):
    """A private session bus on a socket file (a program in another network namespace cannot
    reach an abstract socket). Gives its address."""
    path = os.path.join(box.tmp, "session-bus")
    bus = box.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=unix:path=" + path, "--print-address=1"],
                    "dbus-daemon.log", stdout=subprocess.PIPE)
    address = read_line(bus.stdout, 10)
    check(address, "dbus-daemon did not start:\n" + rwe2e.tail(bus.log_path))
    return address


def gdbus(address, *args):
    return rwe2e.run(["gdbus", "call", "--address", address] + list(args), timeout=10)


def item_call(address, service, method):
    return gdbus(address, "--dest", service, "--object-path", ITEM_PATH,
                 "--method", ITEM_INTERFACE + "." + method, "0", "0")


def tool_tip(address, service):
    return gdbus(address, "--dest", service, "--object-path", ITEM_PATH, "--method",
                 "org.freedesktop.DBus.Properties.Get", ITEM_INTERFACE, "ToolTip").stdout


def has_owner(address, service):
    result = gdbus(address, "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                   service)
    return "true" in result.stdout


def window_states(display):
    """Every window titled Ratewick with its map state, for a failure report."""
    result = rwe2e.xdotool(display, "search", "--name", "^Ratewick$")
    lines = []
    for window in result.stdout.split():
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                              timeout=10, env=dict(os.environ, DISPLAY=display)).stdout
        state = [l.strip() for l in info.splitlines() if "Map State" in l or "geometry" in l]
        wm_state = subprocess.run(["xprop", "-id", window, "WM_STATE", "_NET_WM_STATE"],
                                  capture_output=True, text=True, timeout=10,
                                  env=dict(os.environ, DISPLAY=display)).stdout
        lines.append("window %s: %s %s" % (window, state, " ".join(wm_state.split())))
    return "\n".join(lines) or "no window titled Ratewick"


def minimise(display, window, done, attempts=8):
    """Asks the window manager to iconify the window, as the title bar's button does, until
    `done()` gives something: a window shown a moment ago may not be managed yet, and the
    window manager ignores the request for a window it does not manage."""
    for _ in range(attempts):
        rwe2e.xdotool(display, "windowminimize", str(window))
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            result = done()
            if result:
                return result
            time.sleep(0.1)
    return None


def wait_hidden(display, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not rwe2e.find_windows(display, "Ratewick"):
            return True
        time.sleep(0.05)
    return False


def run_status_notifier_case(binary, start_in_tray=False):
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        with open(os.path.join(workdir, "profiles", "Default.xml"), "wb") as f:
            f.write(ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0]).render())

        env = dict(os.environ, DISPLAY=box.display)
        wm = box.spawn(["openbox", "--sm-disable"], "openbox.log", env=env)
        address = start_bus(box)
        watcher = box.spawn([SYSTEM_PYTHON, os.path.join(HERE, "sni_watcher.py")],
                            "watcher.log", env=dict(env, DBUS_SESSION_BUS_ADDRESS=address),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        check(read_line(watcher.stdout, 15) == "ready",
              "the StatusNotifier watcher did not start:\n" + rwe2e.tail(watcher.log_path))
        check(wm.poll() is None, "openbox did not start:\n" + rwe2e.tail(wm.log_path))

        program_env = box.program_env(home)
        program_env["DBUS_SESSION_BUS_ADDRESS"] = address
        program_env["QT_LOGGING_RULES"] = "ratewick.tray.debug=true"
        argv = [binary, "--tray"] if start_in_tray else [binary]
        program = box.spawn(box.ns_exec(box.app_ns, argv), "ratewick.log", cwd=workdir,
                            env=program_env)
        if not start_in_tray:
            window, waited = rwe2e.wait_for_window(box.display, "Ratewick", program,
                                                   WINDOW_TIMEOUT, "Error")
            log("window shown %.3f s after launch" % waited)
            minimise(box.display, window, lambda: select.select([watcher.stdout], [], [], 0)[0])
        line = read_line(watcher.stdout, 15)
        check(line is not None and line.startswith("registered "),
              "no StatusNotifier item registered after minimising (got %r):\n%s"
              % (line, rwe2e.tail(program.log_path)))
        service = line.split(" ", 1)[1]
        log("item registered as %s" % service)
        check(wait_hidden(box.display, 10), "the window is still shown in the tray state")
        if start_in_tray:
            check(program.poll() is None, "the program ended:\n" + rwe2e.tail(program.log_path))
            log("started in the tray; no window shown")

        tip = tool_tip(address, service)
        log("tool tip: " + tip.strip())
        check("Ratewick" in tip, "the tip does not name Ratewick: " + tip)
        # The rates replace the bare name once per second.
        deadline = time.monotonic() + 10
        while "Down:" not in tip and time.monotonic() < deadline:
            time.sleep(0.2)
            tip = tool_tip(address, service)
        check("Down: 0.00 - Up: 0.00" in tip, "the tip shows no rates: " + tip)

        # The context menu and the secondary (middle-click) activation do nothing.
        for method in ("ContextMenu", "SecondaryActivate"):
            item_call(address, service, method)
        time.sleep(0.5)
        check(not rwe2e.find_windows(box.display, "Ratewick"),
              "the context menu or the middle click restored the window")

        # The activation, the only gesture of this tray, restores the window.
        t0 = time.monotonic()
        item_call(address, service, "Activate")
        try:
            window, _ = rwe2e.wait_for_window(box.display, "Ratewick", program, 10)
        except TestFailure as failure:
            raise TestFailure("%s\n%s\nprogram log:\n%s" % (
                failure, window_states(box.display), rwe2e.tail(program.log_path)))
        log("window restored %.3f s after the activation" % (time.monotonic() - t0))
        deadline = time.monotonic() + 5
        while has_owner(address, service) and time.monotonic() < deadline:
            time.sleep(0.1)
        check(not has_owner(address, service), "the tray icon stayed after the restore")

        # Minimised again, the icon comes back: the round trip can be repeated.
        minimise(box.display, window, lambda: select.select([watcher.stdout], [], [], 0)[0])
        line = read_line(watcher.stdout, 15)
        check(line is not None and line.startswith("registered "),
              "no item registered after the second minimise")
        service = line.split(" ", 1)[1]
        check(wait_hidden(box.display, 10), "the window is shown after the second minimise")
        item_call(address, service, "Activate")
        rwe2e.wait_for_window(box.display, "Ratewick", program, 10)

        end_program(program)
        watcher.stdin.close()


def find_tray_icon(display, main_window, timeout):
    """The program's icon window docked in the XEmbed tray (a small window of its class)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = rwe2e.xdotool(display, "search", "--classname", "ratewick")
        for window in (int(w) for w in result.stdout.split()):
            if window == main_window:
                continue
            _, _, width, height = rwe2e.window_geometry(display, window)
            if width <= 64 and height <= 64:
                return window
        time.sleep(0.1)
    return None


def run_xembed_case(binary):
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        env = dict(os.environ, DISPLAY=box.display)
        box.spawn(["openbox", "--sm-disable"], "openbox.log", env=env)
        start_trayer(box, env)
        # No session bus: the toolkit uses the XEmbed tray.
        program_env = box.program_env(home)
        program_env["QT_LOGGING_RULES"] = "ratewick.tray.debug=true"
        program = box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir,
                            env=program_env)
        window, _ = rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT,
                                          "Error")
        icon = minimise(box.display, window, lambda: find_tray_icon(box.display, window, 0.1))
        check(icon is not None, "no icon docked in the XEmbed tray:\n" +
              rwe2e.tail(program.log_path))
        check(wait_hidden(box.display, 10), "the window is still shown in the tray state")
        x, y, width, height = rwe2e.window_geometry(box.display, icon)
        log("icon docked at %d,%d (%dx%d)" % (x, y, width, height))
        center = [str(x + width // 2), str(y + height // 2)]

        # A single left click and a right click do nothing on this tray. (The pointer is moved
        # once: a synchronous move to where it already is would wait for ever.)
        rwe2e.xdotool(box.display, "mousemove", "--sync", *center)
        for button in ("1", "3"):
            rwe2e.xdotool(box.display, "click", button)
            time.sleep(1.0)  # longer than a double click's interval
            check(not rwe2e.find_windows(box.display, "Ratewick"),
                  "a single click of button %s restored the window" % button)
        # The double click restores.
        rwe2e.xdotool(box.display, "click", "--repeat", "2", "--delay", "80", "1")
        rwe2e.wait_for_window(box.display, "Ratewick", program, 10)
        log("the double click restored the window")

        end_program(program)


def read_settings(home):
    """The kept settings as {"group/key": value}."""
    values = {}
    group = ""
    path = os.path.join(home, ".config", "ratewick", "ratewick.conf")
    check(os.path.exists(path), "no settings file at " + path)
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line.strip("[]")
            elif "=" in line:
                key, value = line.split("=", 1)
                values[group + "/" + key.strip()] = value.strip()
    return values


def start_trayer(box, env):
    """Starts trayer, an XEmbed tray, and returns it once it owns the tray selection of screen 0."""
    tray = box.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                      "--width", "100", "--height", "24"], "trayer.log", env=env)
    deadline = time.monotonic() + 15
    while (not rwe2e.selection_owner(box.display, "_NET_SYSTEM_TRAY_S0") and
           time.monotonic() < deadline):
        check(tray.poll() is None, "trayer ended:\n" + rwe2e.tail(tray.log_path))
        time.sleep(0.1)
    check(rwe2e.selection_owner(box.display, "_NET_SYSTEM_TRAY_S0"),
          "trayer did not take the tray selection:\n" + rwe2e.tail(tray.log_path))
    return tray


def end_program(program):
    """Ends the program with SIGTERM; it must end within 30 s with status 0."""
    program.terminate()
    try:
        program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise TestFailure("the program did not end after SIGTERM")
    check(program.returncode == 0, "ended with %s:\n%s" % (program.returncode,
                                                           rwe2e.tail(program.log_path)))


def run_settings_kept_case(binary):
    """The window's place and the tray state of one run, under a real window manager, are
    where the next run starts; the unit kept in the file survives the runs."""
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        os.makedirs(os.path.join(home, ".config", "ratewick"))
        os.makedirs(os.path.join(workdir, "profiles"))
        with open(os.path.join(home, ".config", "ratewick", "ratewick.conf"), "w") as f:
            f.write("[display]\nbytesPerUnit=1000000\n")
        env = dict(os.environ, DISPLAY=box.display)
        box.spawn(["openbox", "--sm-disable"], "openbox.log", env=env)
        start_trayer(box, env)
        program_env = box.program_env(home)

        def start():
            return box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir,
                             env=program_env)

        program = start()
        window, _ = rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT,
                                          "Error")
        # Moved as a user drags it; the window manager may take a moment to manage it.
        place = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            rwe2e.xdotool(box.display, "windowmove", str(window), "300", "200")
            time.sleep(0.3)
            x, y, _, _ = rwe2e.window_geometry(box.display, window)
            if abs(x - 300) < 40 and abs(y - 200) < 60:
                place = (x, y)
                break
        check(place is not None, "the window could not be moved:\n" + window_states(box.display))
        time.sleep(0.5)
        place = rwe2e.window_geometry(box.display, window)[:2]
        log("window moved to %d,%d" % place)
        icon = minimise(box.display, window, lambda: find_tray_icon(box.display, window, 0.1))
        check(icon is not None, "no icon docked in the tray:\n" + rwe2e.tail(program.log_path))
        check(wait_hidden(box.display, 10), "the window is still shown in the tray state")
        end_program(program)
        kept = read_settings(home)
        check(kept.get("window/inTray") == "true", "the tray state was not kept: %s" % kept)
        check(kept.get("display/bytesPerUnit") == "1000000", "the unit was lost: %s" % kept)
        log("kept: %s" % kept)

        # The next run starts in the tray; restored, the window is where it was.
        program = start()
        icon = find_tray_icon(box.display, 0, WINDOW_TIMEOUT)
        check(icon is not None, "the next run did not start in the tray:\n" +
              rwe2e.tail(program.log_path))
        check(not rwe2e.find_windows(box.display, "Ratewick"),
              "the next run showed its window instead of starting in the tray")
        x, y, width, height = rwe2e.window_geometry(box.display, icon)
        rwe2e.xdotool(box.display, "mousemove", "--sync", str(x + width // 2),
                      str(y + height // 2))
        rwe2e.xdotool(box.display, "click", "--repeat", "2", "--delay", "80", "1")
        window, _ = rwe2e.wait_for_window(box.display, "Ratewick", program, 10)
        time.sleep(0.5)
        restored = rwe2e.window_geometry(box.display, window)[:2]
        check(restored == place, "restored at %d,%d, not at %d,%d" % (restored + place))
        log("restored from the tray at %d,%d" % restored)
        end_program(program)
        check(read_settings(home).get("window/inTray") == "false",
              "the run that ended with its window shown still says it was in the tray")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("case", choices=["status-notifier", "start-in-tray", "xembed",
                                         "settings-kept"])
    args = parser.parse_args()
    if args.case == "settings-kept":
        rwe2e.require_environment(("ip", "sysctl", "Xvfb", "xdotool", "openbox", "trayer"))
        return rwe2e.run_case(lambda: run_settings_kept_case(args.binary))
    if args.case == "xembed":
        rwe2e.require_environment(("ip", "sysctl", "Xvfb", "xdotool", "openbox", "trayer"))
        return rwe2e.run_case(lambda: run_xembed_case(args.binary))
    rwe2e.require_environment(("ip", "sysctl", "Xvfb", "xdotool", "openbox", "dbus-daemon",
                               "gdbus"))
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, gi"], capture_output=True)
    if probe.returncode != 0:
        rwe2e.skip("python3-dbus and python3-gi are not installed")
    return rwe2e.run_case(lambda: run_status_notifier_case(args.binary,
                                                           args.case == "start-in-tray"))


if __name__ == "__main__":
    sys.exit(main())
