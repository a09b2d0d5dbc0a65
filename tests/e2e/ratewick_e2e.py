#!/usr/bin/env python3
"""End-to-end tests of the real ratewick binary: a real X server (Xvfb), real packets in a
private network namespace, and the profile files it writes on the way out.

usage: ratewick_e2e.py --binary PATH CASE
CASE is one of: exit-menu, sigterm, window-close, display-lost, hostile-files, unprivileged,
end-with-dialog, wayland-sigterm, wayland-display-lost, unreadable-kept, names-round-trip,
failed-save, second-instance, two-addresses, report-fresh, login-offer, apps-by-app,
apps-mixed.
Exit code 0 pass, 1 fail, 77 skipped (not root, or Xvfb/xdotool missing).
"""

import argparse
import os
import pwd
import grp
import json
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rwe2e  # noqa: E402
from rwe2e import APP_ADDRESS, ProfileData, TestFailure, check, log  # noqa: E402

WINDOW_TIMEOUT = rwe2e.WINDOW_TIMEOUT
DRAIN_SECONDS = rwe2e.DRAIN_SECONDS
EXIT_TIMEOUT = 30


def base_profiles(day):
    """The prepared profiles directory: Default and two filtered profiles, with history."""
    year, month, mday = day
    default = ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0], [
        (2005, {(2, 2): [2048, 512], (2, 3): [1234567, 0]}),
        (year, {(month, mday): [1000, 500], ((month + 6) % 12, 0): [0, 77]}),
    ])
    # Only the peer's UDP port 5001 traffic.
    echo = ProfileData("Echo", APP_ADDRESS, ["198.18.0.2"], [5001], [
        (2006, {(11, 30): [999999, 1]}),
    ])
    # Only the TCP connection to the peer's port 8080.
    web = ProfileData("Web", APP_ADDRESS, ["10.*.*.*", "198.18.*.*"], [8080, 443])
    return [default, echo, web]


def write_profiles(directory, profiles):
    os.makedirs(directory, exist_ok=True)
    for profile in profiles:
        with open(os.path.join(directory, profile.name + ".xml"), "wb") as f:
            f.write(profile.render())


def start_shown(box, binary, workdir, home):
    """Starts the program and waits for its window; no Error box may have come instead.
    Gives the program, its window and the seconds the window took."""
    program = start_program(box, binary, workdir, home)
    window, waited = rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT,
                                           "Error")
    check(not rwe2e.find_windows(box.display, "Error"),
          "an Error box appeared: the packet listener did not start")
    return program, window, waited


def start_program(box, binary, workdir, home, user=None, answered=True):
    argv = [binary]
    if user is not None:
        # An ordinary user, and no way to regain the capability from file capabilities.
        argv = ["setpriv", "--reuid=" + user, "--regid=" + grp.getgrgid(
            pwd.getpwnam(user).pw_gid).gr_name, "--clear-groups", "--no-new-privs"] + argv
    started = time.monotonic()
    process = box.spawn(box.ns_exec(box.app_ns, argv), "ratewick.log", cwd=workdir,
                        env=box.program_env(home, answered))
    process.started = started
    return process


def wait_exit(process, how):
    try:
        process.wait(timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise TestFailure("the program did not end within %d s after %s" % (EXIT_TIMEOUT, how))
    check(process.returncode == 0, "the program ended with %s after %s:\n%s" % (
        process.returncode, how, rwe2e.tail(process.log_path)))


def exit_through_menu(box, window):
    x, y, _, _ = rwe2e.window_geometry(box.display, window)
    # "File" is the first title of the menu bar at the top of the client area.
    rwe2e.click_at(box.display, x + 14, y + 10)
    deadline = time.monotonic() + 5
    popup = None
    while popup is None and time.monotonic() < deadline:
        time.sleep(0.1)
        result = rwe2e.xdotool(box.display, "search", "--onlyvisible", "--class", ".")
        candidates = [int(w) for w in result.stdout.split() if int(w) != window]
        for candidate in candidates:
            cx, cy, width, height = rwe2e.window_geometry(box.display, candidate)
            if cy > y and abs(cx - x) < 40 and 10 < height < 200:
                popup = (cx, cy, width, height)
    check(popup is not None, "the File menu did not open")
    cx, cy, width, height = popup
    log("File menu open at %d,%d (%dx%d); clicking Exit" % popup)
    # The menu holds one item, "Exit".
    rwe2e.click_at(box.display, cx + width // 2, cy + height // 2)


def prepare_base_run(box, day):
    """The run and home folders in `box`, with the base profiles of `day` written; returns
    (workdir, home, profiles)."""
    workdir = os.path.join(box.tmp, "run")
    home = os.path.join(box.tmp, "home")
    os.makedirs(home)
    profiles = base_profiles(day)
    write_profiles(os.path.join(workdir, "profiles"), profiles)
    return workdir, home, profiles


def run_capture_case(binary, how):
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir, home, profiles = prepare_base_run(box, day)

        peer = rwe2e.start_peer(box)

        program, window, waited = start_shown(box, binary, workdir, home)
        log("window shown %.3f s after launch" % waited)

        flows = rwe2e.run_traffic(box, peer)
        time.sleep(DRAIN_SECONDS)

        t0 = time.monotonic()
        if how == "exit-menu":
            exit_through_menu(box, window)
        elif how == "sigterm":
            program.terminate()
        elif how == "window-close":
            rwe2e.close_window(box.display, window)
        elif how == "display-lost":
            # The X server goes away under the program, as at the end of some sessions.
            box.stop_display()
        if how == "display-lost":
            # The toolkit ends the process itself, with an exit code of its own choosing.
            try:
                program.wait(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise TestFailure("the program did not end after losing its display")
            log("ended with %s after losing the display" % program.returncode)
        else:
            wait_exit(program, how)
        log("ended %.3f s after the %s request" % (time.monotonic() - t0, how))
        if rwe2e.today() != day:
            rwe2e.skip("the day changed during the run; totals went to two days")

        default, echo, web = profiles
        expected = {p.name: p.copy() for p in profiles}
        expected["Default"].add(day, sum(f["down"] for f in flows.values()),
                                sum(f["up"] for f in flows.values()))
        expected["Echo"].add(day, flows["udp5001"]["down"], flows["udp5001"]["up"])
        expected["Web"].add(day, flows["tcp8080"]["down"], flows["tcp8080"]["up"])

        profile_dir = os.path.join(workdir, "profiles")
        check(sorted(os.listdir(profile_dir)) == ["Default.xml", "Echo.xml", "Web.xml"],
              "unexpected files in profiles/: %s" % sorted(os.listdir(profile_dir)))
        check(sorted(os.listdir(workdir)) == ["counting-spans", "profiles"],
              "the program wrote beside profiles/: %s" % sorted(os.listdir(workdir)))
        # The record of when it was counting: this one run, up to its end.
        with open(os.path.join(workdir, "counting-spans")) as f:
            spans = [line.split("\t") for line in f if line.strip() and not line.startswith("#")]
        check(len(spans) == 1 and int(spans[0][0]) <= int(spans[0][1]) and
              abs(int(spans[0][1]) - time.time()) < 60,
              "the counting record is not this run's span: %s" % spans)
        for name, profile in expected.items():
            rwe2e.compare_file(os.path.join(profile_dir, name + ".xml"), profile.render())
        log("all three profile files hold the expected day totals")


def run_login_offer_case(binary):
    """The first start asks, over the shown window, whether to start at login; Enter takes the
    default, yes, and the autostart entry is written. The answer is kept: the next start asks
    nothing, even with the entry removed by hand."""
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        program = start_program(box, binary, workdir, home, answered=False)
        question, waited = rwe2e.wait_for_window(box.display, "Start at login", program,
                                                 WINDOW_TIMEOUT, "Error")
        log("question shown %.3f s after launch" % waited)
        check(rwe2e.find_windows(box.display, "Ratewick"), "no window under the question")
        rwe2e.xdotool(box.display, "windowfocus", "--sync", str(question))
        rwe2e.xdotool(box.display, "key", "Return")
        entry = os.path.join(home, ".config", "autostart", "ratewick.desktop")
        deadline = time.monotonic() + 10
        while not os.path.exists(entry) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.path.exists(entry), "yes wrote no autostart entry")
        with open(entry) as f:
            check("--tray" in f.read(), "the autostart entry does not start in the tray")
        check(not rwe2e.find_windows(box.display, "Start at login"), "the question stayed")
        program.terminate()
        wait_exit(program, "SIGTERM")
        with open(os.path.join(home, ".config", "ratewick", "ratewick.conf")) as f:
            check("startOffered=true" in f.read(), "the answer was not kept")

        os.remove(entry)
        program, _, _ = start_shown(box, binary, workdir, home)
        time.sleep(2.0)
        check(not rwe2e.find_windows(box.display, "Start at login"), "asked again")
        program.terminate()
        wait_exit(program, "SIGTERM")


def run_report_case(binary):
    """Traffic is sent while Ratewick runs; a report run at once, without a display, shows
    today's figures with that traffic (the running program saves when the report asks)."""
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir, home, profiles = prepare_base_run(box, day)
        peer = rwe2e.start_peer(box)
        program, _, _ = start_shown(box, binary, workdir, home)

        flows = rwe2e.run_traffic(box, peer)
        time.sleep(DRAIN_SECONDS)

        env = box.program_env(home)
        del env["DISPLAY"]
        t0 = time.monotonic()
        report = rwe2e.run(box.ns_exec(box.app_ns, [binary, "--report", "--format", "csv"]),
                           cwd=workdir, env=env, check_rc=False)
        log("report made in %.3f s" % (time.monotonic() - t0))
        check(report.returncode == 0 and report.stderr == "",
              "the report ended with %d: %s" % (report.returncode, report.stderr))
        if rwe2e.today() != day:
            rwe2e.skip("the day changed during the run")
        year, month, mday = day
        date = "%04d-%02d-%02d" % (year, month + 1, mday + 1)
        rows = {}
        # (read as text: the CR LF line ends arrive as line feeds)
        for line in report.stdout.splitlines()[1:]:
            if line.startswith(date + ","):
                _, name, down, up = line.split(",")
                rows[name] = (int(down), int(up))
        down = sum(f["down"] for f in flows.values())
        up = sum(f["up"] for f in flows.values())
        expected = {
            "Default": (1000 + down, 500 + up),
            "Echo": (flows["udp5001"]["down"], flows["udp5001"]["up"]),
            "Web": (flows["tcp8080"]["down"], flows["tcp8080"]["up"]),
        }
        check(rows == expected, "today's rows %s, expected %s\n%s" % (
            rows, expected, report.stdout))
        check(program.poll() is None, "the program ended when the report asked it to save")
        log("today's figures include the traffic sent: %s" % rows)
        program.terminate()
        wait_exit(program, "sigterm")


SECOND_ADDRESS = "198.18.0.3"


def run_two_addresses_case(binary):
    """A second address on the program's interface with a profile of its own: each profile
    counts its own address's traffic and nothing of the other's."""
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        os.makedirs(home)
        profiles = base_profiles(day) + [ProfileData("Second", SECOND_ADDRESS, ["*.*.*.*"], [0])]
        write_profiles(os.path.join(workdir, "profiles"), profiles)
        rwe2e.run(box.ns_exec(box.app_ns, ["ip", "addr", "add", SECOND_ADDRESS + "/24", "dev",
                                           "rw-app"]))
        peer = rwe2e.start_peer(box)

        program, _, _ = start_shown(box, binary, workdir, home)

        flows = rwe2e.run_traffic(box, peer)
        second = subprocess.run(
            box.ns_exec(box.app_ns, [sys.executable, os.path.join(rwe2e.HERE, "traffic.py"),
                                      "app-from", SECOND_ADDRESS]),
            capture_output=True, text=True, timeout=60)
        check(second.returncode == 0, "the second address's traffic did not run:\n" +
              second.stderr)
        second_flow = json.loads(second.stdout)["udp5002"]
        log("second address's flow: %s" % second_flow)
        time.sleep(DRAIN_SECONDS)
        program.terminate()
        wait_exit(program, "SIGTERM")
        if rwe2e.today() != day:
            rwe2e.skip("the day changed during the run; totals went to two days")

        expected = {p.name: p.copy() for p in profiles}
        expected["Default"].add(day, sum(f["down"] for f in flows.values()),
                                sum(f["up"] for f in flows.values()))
        expected["Echo"].add(day, flows["udp5001"]["down"], flows["udp5001"]["up"])
        expected["Web"].add(day, flows["tcp8080"]["down"], flows["tcp8080"]["up"])
        expected["Second"].add(day, second_flow["down"], second_flow["up"])
        profile_dir = os.path.join(workdir, "profiles")
        for name, profile in expected.items():
            rwe2e.compare_file(os.path.join(profile_dir, name + ".xml"), profile.render())
        log("each profile holds its own address's traffic and nothing else")


def open_menu_item(box, window, menu_index, item_key):
    """Opens menu `menu_index` of the menu bar (0 File, 1 View, 2 Options, 3 Help) with the
    mouse on "File" and the arrow keys, and chooses an item: "Home" the first item, "Up" the
    last (either way whether or not the menu opened with its first item highlighted; "Down"
    is the first item only in a menu of one)."""
    x, y, _, _ = rwe2e.window_geometry(box.display, window)
    rwe2e.click_at(box.display, x + 14, y + 10)
    time.sleep(0.3)
    keys = ["Right"] * menu_index + [item_key, "Return"]
    for key in keys:
        rwe2e.xdotool(box.display, "key", key)
        time.sleep(0.1)


# (what is open, menu index, item key, window title); None: the start-up's error box.
OPEN_WINDOWS = [
    ("Activity History", 1, "Home", "Activity History"),
    ("Options", 2, "Down", "Options"),
    ("About", 3, "Up", "Ratewick v1.3"),
    ("the error box", None, None, "Error"),
]


# A profile file as a hand edit might leave it: the program's canonical rewrite on the way out
# proves the save.
HAND_EDITED_DEFAULT = (b'<?xml version="1.0"?>\n<Profiles><Profile><name>Default</name>\n'
                       b'<ip>198.18.0.1</ip><ipFilter>*.*.*.*</ipFilter>'
                       b'<portFilter>0</portFilter>\n'
                       b'<down y="2006" m="11" d="30">1500.0</down></Profile></Profiles>\n')


def run_end_with_dialog_case(binary):
    """SIGTERM while each secondary window or the error box is open: the program saves the
    profiles, closes the window and ends, without anyone closing the window."""
    user = "nobody"
    with rwe2e.Sandbox() as box:
        entry = pwd.getpwnam(user)
        for what, menu, item, title in OPEN_WINDOWS:
            workdir = os.path.join(box.tmp, "run-" + title.replace(" ", "-"))
            home = os.path.join(box.tmp, "home-" + title.replace(" ", "-"))
            profile_dir = os.path.join(workdir, "profiles")
            os.makedirs(home)
            os.makedirs(profile_dir)
            # Written the way a hand edit might leave it, so that the canonical rewrite on the
            # way out proves the save.
            with open(os.path.join(profile_dir, "Default.xml"), "wb") as f:
                f.write(HAND_EDITED_DEFAULT)
            # Without the capture right (an ordinary user) the listener fails: the error box.
            # The program drops every capability, root's right to write anywhere included, so
            # the files belong to whoever runs it.
            if menu is None:
                for path in (workdir, profile_dir, home,
                             os.path.join(profile_dir, "Default.xml")):
                    os.chown(path, entry.pw_uid, entry.pw_gid)
            program = start_program(box, binary, workdir, home,
                                    user=user if menu is None else None)
            window, _ = rwe2e.wait_for_window(box.display, "Ratewick" if menu is not None
                                              else "Error", program, WINDOW_TIMEOUT)
            if menu is not None:
                open_menu_item(box, window, menu, item)
                rwe2e.wait_for_window(box.display, title, program, 10)
            log("%s is open; sending SIGTERM" % what)
            t0 = time.monotonic()
            program.terminate()
            wait_exit(program, "SIGTERM with %s open" % what)
            log("ended %.3f s after SIGTERM with %s open" % (time.monotonic() - t0, what))
            rwe2e.compare_file(os.path.join(profile_dir, "Default.xml"), ProfileData(
                "Default", APP_ADDRESS, ["*.*.*.*"], [0],
                [(2006, {(11, 30): [1500, 0]})]).render())


def wayland_toplevels(env):
    """Titles of the compositor's top-level windows, from its scene graph."""
    result = subprocess.run(["weston-debug", "scene-graph"], capture_output=True, text=True,
                            timeout=10, env=env)
    return re.findall(r"top-level window '([^']*)'", result.stdout)


def run_wayland_case(binary, how):
    """The program on a Wayland session (weston's headless backend): its window appears, and
    SIGTERM, or the compositor ending under it, leaves the profiles saved."""
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        profile_dir = os.path.join(workdir, "profiles")
        os.makedirs(home)
        os.makedirs(profile_dir)
        with open(os.path.join(profile_dir, "Default.xml"), "wb") as f:
            f.write(HAND_EDITED_DEFAULT)
        env = box.program_env(home)
        env["QT_QPA_PLATFORM"] = "wayland"
        env["WAYLAND_DISPLAY"] = "wayland-ratewick-test"
        del env["DISPLAY"]
        buffers = os.environ.get("RATEWICK_WAYLAND_BUFFERS")
        if buffers:
            env["QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"] = buffers
        weston = box.spawn(["weston", "--backend=headless-backend.so", "--debug",
                            "--socket=" + env["WAYLAND_DISPLAY"], "--idle-time=0"],
                           "weston.log", env=env)
        socket_path = os.path.join(env["XDG_RUNTIME_DIR"], env["WAYLAND_DISPLAY"])
        deadline = time.monotonic() + 20
        while not os.path.exists(socket_path) and time.monotonic() < deadline:
            check(weston.poll() is None, "weston ended:\n" + rwe2e.tail(weston.log_path))
            time.sleep(0.05)
        check(os.path.exists(socket_path), "weston did not start:\n" + rwe2e.tail(weston.log_path))

        started = time.monotonic()
        program = box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir,
                            env=env)
        titles = []
        while "Ratewick" not in titles and time.monotonic() - started < WINDOW_TIMEOUT:
            check(program.poll() is None, "the program ended (exit %s):\n%s" % (
                program.returncode, rwe2e.tail(program.log_path)))
            time.sleep(0.1)
            titles = wayland_toplevels(env)
        check("Ratewick" in titles, "no 'Ratewick' window on the compositor: %s\n%s" % (
            titles, rwe2e.tail(program.log_path)))
        log("Wayland window shown %.3f s after launch" % (time.monotonic() - started))
        time.sleep(0.5)

        t0 = time.monotonic()
        if how == "sigterm":
            program.terminate()
            wait_exit(program, "SIGTERM on Wayland")
        else:
            rwe2e.stop_process(weston)
            try:
                program.wait(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise TestFailure("the program did not end after the compositor ended")
        log("ended (exit %s) %.3f s after the %s" % (program.returncode, time.monotonic() - t0,
                                                     how))
        rwe2e.compare_file(os.path.join(profile_dir, "Default.xml"), ProfileData(
            "Default", APP_ADDRESS, ["*.*.*.*"], [0], [(2006, {(11, 30): [1500, 0]})]).render())


def hostile_files(outside_marker):
    """(file name, bytes) of profile files meant to hurt the reader."""
    secret = "/etc/hostname"
    bomb = ['<?xml version="1.0"?>', '<!DOCTYPE Profiles [', '<!ENTITY a "aaaaaaaaaa">']
    for level in range(1, 12):
        bomb.append('<!ENTITY %s "%s">' % (chr(ord("a") + level),
                                           ("&%s;" % chr(ord("a") + level - 1)) * 10))
    bomb += [']>', '<Profiles><Profile><name>Bomb&l;</name><ip>1.2.3.4</ip></Profile></Profiles>']
    cut = ProfileData("Cut", APP_ADDRESS, ["198.18.0.9"], [53],
                      [(2007, {(0, 0): [100, 200], (0, 1): [300, 400]})]).render()
    cut = cut[:cut.index(b'<up y="2007" m="0" d="1">') + 12]
    return [
        ("dotdot.xml", ProfileData("../outside", APP_ADDRESS, ["*.*.*.*"], [0]).render()),
        ("escape.xml", ProfileData("../" * 12 + outside_marker.lstrip("/"), APP_ADDRESS,
                                   ["*.*.*.*"], [0]).render()),
        ("entity.xml", ('<?xml version="1.0"?>\n<!DOCTYPE Profiles [\n'
                        '<!ENTITY secret SYSTEM "file://%s">\n]>\n<Profiles><Profile>'
                        '<name>Leak&secret;</name><ip>%s</ip></Profile></Profiles>'
                        % (secret, APP_ADDRESS)).encode()),
        ("bomb.xml", "\n".join(bomb).encode()),
        ("Cut.xml", cut),
    ]


def run_hostile_case(binary):
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        os.makedirs(home)
        profile_dir = os.path.join(workdir, "profiles")
        profiles = base_profiles(day)
        write_profiles(profile_dir, profiles)
        outside_marker = os.path.join("/tmp", "ratewick-e2e-escape-%d" % os.getpid())
        hostile = hostile_files(outside_marker)
        for name, data in hostile:
            with open(os.path.join(profile_dir, name), "wb") as f:
                f.write(data)
        before = rwe2e.snapshot(workdir, skip_dirs=(profile_dir,))
        # The test's own logs sit beside the working directory.
        top_before = sorted(n for n in os.listdir(box.tmp) if not n.endswith(".log"))

        program = start_program(box, binary, workdir, home)
        window, waited = rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT,
                                               "Error")
        log("window shown %.3f s after launch with the hostile files" % waited)
        if waited > 1.0:
            log("NOTE: slower than one second")
        # The files that cannot be read whole (the external entity, the bomb) are named in one
        # Error box at start-up and left as they are.
        rwe2e.answer_error_box(box, program)
        check(not rwe2e.find_windows(box.display, "Error"), "a second Error box appeared")
        time.sleep(1.0)
        program.terminate()
        wait_exit(program, "SIGTERM")

        # Nothing outside profiles/ changed but the record of when Ratewick ran, its own file;
        # nothing landed where a "../" name points.
        after = rwe2e.snapshot(workdir, skip_dirs=(profile_dir,))
        after.pop(os.path.join(workdir, "counting-spans"), None)
        check(after == before, "files outside profiles/ changed: %s" % sorted(
            set(after.items()) ^ set(before.items())))
        top_after = sorted(n for n in os.listdir(box.tmp) if not n.endswith(".log"))
        check(top_after == top_before, "new files beside the working directory: %s" % top_after)
        for path in (outside_marker + ".xml", os.path.join(box.tmp, "outside.xml")):
            check(not os.path.exists(path), "a profile was written outside profiles/: " + path)

        # The ordinary profiles keep their totals, byte for byte (no traffic in this run).
        for profile in profiles:
            rwe2e.compare_file(os.path.join(profile_dir, profile.name + ".xml"),
                               profile.render())
        # The hostile files themselves are never rewritten under their own names (those whose
        # profile was saved under its own, escaped name are gone once that is written)...
        moved = ("dotdot.xml", "escape.xml")
        for name, data in hostile:
            path = os.path.join(profile_dir, name)
            if name in moved and not os.path.exists(path):
                continue
            if name != "Cut.xml":
                with open(path, "rb") as f:
                    check(f.read() == data, name + " was changed")
        # ...a cut-off file gives back every element completed before the break...
        rwe2e.compare_file(os.path.join(profile_dir, "Cut.xml"), ProfileData(
            "Cut", APP_ADDRESS, ["198.18.0.9"], [53], [(2007, {(0, 0): [100, 200],
                                                               (0, 1): [300, 0]})]).render())
        # ...the "../" names are kept inside profiles/, not lost...
        written = {}
        for name in os.listdir(profile_dir):
            with open(os.path.join(profile_dir, name), "rb") as f:
                written[name] = f.read()
        for profile_name in ("../outside", "../" * 12 + outside_marker.lstrip("/")):
            holders = [n for n, data in written.items()
                       if ("<name>%s</name>" % profile_name).encode() in data]
            # Saved once, under an escaped name inside profiles/; its source file is gone.
            check(len(holders) == 1 and holders[0] not in moved,
                  "the profile %r was not saved once inside profiles/ (files: %s)"
                  % (profile_name, sorted(written)))
        # ...and no entity was expanded into any file.
        with open("/etc/hostname", "rb") as f:
            secret = f.read().strip()
        for name, data in written.items():
            check(b"aaaaaaaaaa" not in data or name == "bomb.xml", name + " holds the bomb")
            check(not secret or secret not in data or name == "entity.xml",
                  name + " holds the external entity's text")
        check(not [n for n in written if not n.endswith(".xml")],
                  "a save left a temporary file: %s" % sorted(written))
        log("files in profiles/: %s" % sorted(written))


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def run_unreadable_case(binary):
    """Files that cannot be read whole are left byte for byte, the user is told at start-up,
    and the new Default is saved beside an unreadable Default.xml; a DOCTYPE line is read."""
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        os.makedirs(home)
        profile_dir = os.path.join(workdir, "profiles")
        os.makedirs(profile_dir)
        broken = b"not XML: the history of a year, damaged by an editor\r\n"
        unreadable = {"Default.xml": broken,
                      "Latin.xml": b'<?xml version="1.0" encoding="X-UNKNOWN"?><Profiles/>'}
        for name, data in unreadable.items():
            with open(os.path.join(profile_dir, name), "wb") as f:
                f.write(data)
        typed = ProfileData("Typed", APP_ADDRESS, ["*.*.*.*"], [0],
                            [(2005, {(2, 2): [2048, 512]})])
        with open(os.path.join(profile_dir, "Typed.xml"), "wb") as f:
            f.write(typed.render().replace(b"<Profiles>", b"<!DOCTYPE Profiles>\r\n<Profiles>", 1))

        for run in (1, 2):
            program = start_program(box, binary, workdir, home)
            rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT)
            rwe2e.answer_error_box(box, program)
            time.sleep(0.5)
            program.terminate()
            wait_exit(program, "SIGTERM (run %d)" % run)
            for name, data in unreadable.items():
                check(read_file(os.path.join(profile_dir, name)) == data,
                      name + " was changed in run %d" % run)
            files = sorted(os.listdir(profile_dir))
            check(files == ["%Default~1.xml", "Default.xml", "Latin.xml", "Typed.xml"],
                  "unexpected files in profiles/ after run %d: %s" % (run, files))
        rwe2e.compare_file(os.path.join(profile_dir, "%Default~1.xml"),
                           ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0]).render())
        rwe2e.compare_file(os.path.join(profile_dir, "Typed.xml"), typed.render())
        log("unreadable files kept byte for byte; the DOCTYPE file read and rewritten")


def run_names_case(binary):
    """Names with a carriage return, a line feed and a tab survive two runs in one file each."""
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        os.makedirs(home)
        profile_dir = os.path.join(workdir, "profiles")
        profiles = [ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0]),
                    ProfileData("Office\r\nNorth", APP_ADDRESS, [], [80],
                                [(2005, {(0, 0): [100, 200]})]),
                    ProfileData("Tab\there\r", APP_ADDRESS, [], [443],
                                [(2006, {(1, 1): [300, 400]})])]
        write_profiles(profile_dir, profiles)
        before = sorted(os.listdir(profile_dir))
        for run in (1, 2):
            program = start_program(box, binary, workdir, home)
            rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")
            time.sleep(0.5)
            check(not rwe2e.find_windows(box.display, "Error"), "an Error box appeared")
            program.terminate()
            wait_exit(program, "SIGTERM (run %d)" % run)
            files = sorted(os.listdir(profile_dir))
            check(files == before, "files after run %d: %r (before: %r)" % (run, files, before))
        for profile in profiles:
            rwe2e.compare_file(os.path.join(profile_dir, profile.name + ".xml"),
                               profile.render())
        log("every name came back byte for byte, in one file each")


def run_failed_save_case(binary):
    """A save that fails keeps the previous file and is shown once, naming the file."""
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        os.makedirs(home)
        profile_dir = os.path.join(workdir, "profiles")
        default = ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0],
                              [(2005, {(2, 2): [2048, 512]})])
        write_profiles(profile_dir, [default])
        path = os.path.join(profile_dir, "Default.xml")
        os.chmod(path, 0o444)
        program = start_program(box, binary, workdir, home)
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")
        time.sleep(0.5)
        t0 = time.monotonic()
        program.terminate()
        # The save on the way out fails: no box holds the program, it says so on stderr.
        wait_exit(program, "SIGTERM with a failing save")
        ended = time.monotonic() - t0
        check(ended < 3, "the program took %.1f s to end" % ended)
        check(not rwe2e.find_windows(box.display, "Error"), "a box appeared during the end")
        with open(program.log_path, errors="replace") as f:
            check("could not save the profile file" in f.read(),
                  "the failed save is not on stderr:\n" + rwe2e.tail(program.log_path))
        rwe2e.compare_file(path, default.render())
        check(sorted(os.listdir(profile_dir)) == ["Default.xml"],
              "unexpected files: %s" % sorted(os.listdir(profile_dir)))
        log("ended in %.2f s without a box, the failure on stderr, the file kept" % ended)

        # The next start shows it once.
        program = start_program(box, binary, workdir, home)
        rwe2e.answer_error_box(box, program)
        program.terminate()
        wait_exit(program, "SIGTERM")
        rwe2e.compare_file(path, default.render())
        log("the next start showed the failed save")


def run_second_instance_case(binary):
    """A second start on the same directory ends at once without touching the files."""
    with rwe2e.Sandbox() as box:
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        os.makedirs(home)
        profile_dir = os.path.join(workdir, "profiles")
        write_profiles(profile_dir, [ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0])])
        first = start_program(box, binary, workdir, home)
        rwe2e.wait_for_window(box.display, "Ratewick", first, WINDOW_TIMEOUT, "Error")
        os.remove(os.path.join(profile_dir, "Default.xml"))
        second = start_program(box, binary, workdir, home)
        wait_exit(second, "a second start")
        check(os.listdir(profile_dir) == [], "the second start wrote %s" % os.listdir(profile_dir))
        check(len(rwe2e.find_windows(box.display, "Ratewick")) == 1, "two main windows")
        first.terminate()
        wait_exit(first, "SIGTERM")
        check(sorted(os.listdir(profile_dir)) == ["Default.xml"], "the first did not save")
        log("the second start ended without a window of its own")


def run_unprivileged_case(binary):
    user = "nobody"
    try:
        pwd.getpwnam(user)
    except KeyError:
        rwe2e.skip("there is no user 'nobody'")
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        uid = pwd.getpwnam(user).pw_uid
        gid = pwd.getpwnam(user).pw_gid
        workdir = os.path.join(box.tmp, "run")
        home = os.path.join(box.tmp, "home")
        profile_dir = os.path.join(workdir, "profiles")
        os.makedirs(home)
        os.makedirs(profile_dir)
        # Written the way a hand edit might leave them (LF line ends, blanks, a count with a
        # fraction), so that the canonical rewrite proves the save; no Default.xml, so one is
        # made; a file whose name differs from the profile's name.
        with open(os.path.join(profile_dir, "Echo.xml"), "wb") as f:
            f.write(b'<?xml version="1.0"?>\n<Profiles>\n  <Profile>\n    <name>Echo</name>\n'
                    b'    <ip>198.18.0.1</ip>\n    <portFilter> 5001 </portFilter>\n'
                    b'    <ipFilter>198.18.0.2</ipFilter>\n'
                    b'    <down y="2006" m="11" d="30">1500.0</down>\n  </Profile>\n'
                    b'</Profiles>\n')
        other = ProfileData("Moved", APP_ADDRESS, ["*.*.*.*"], [0],
                            [(day[0], {(day[1], day[2]): [10, 20]})]).render()
        with open(os.path.join(profile_dir, "Other.xml"), "wb") as f:
            f.write(other)
        for path in (workdir, profile_dir, home):
            os.chown(path, uid, gid)
        for name in os.listdir(profile_dir):
            os.chown(os.path.join(profile_dir, name), uid, gid)

        program = start_program(box, binary, workdir, home, user=user)
        box_window, waited = rwe2e.wait_for_window(box.display, "Error", program,
                                                   WINDOW_TIMEOUT)
        log("Error box shown %.3f s after launch" % waited)
        # Answer the box as a user would: focus it and press Enter (its OK button).
        rwe2e.xdotool(box.display, "windowfocus", "--sync", str(box_window))
        rwe2e.xdotool(box.display, "key", "Return")
        try:
            program.wait(timeout=5)
        except subprocess.TimeoutExpired:
            log("Enter did not close the box; closing it through WM_DELETE_WINDOW")
            for window in rwe2e.find_windows(box.display, "Error"):
                rwe2e.close_window(box.display, window)
        wait_exit(program, "the Error box was answered")

        expected = {
            "Default.xml": ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0]).render(),
            "Echo.xml": ProfileData("Echo", APP_ADDRESS, ["198.18.0.2"], [5001],
                                    [(2006, {(11, 30): [1500, 0]})]).render(),
            # Saved under its own name; the file it came from is gone, so it loads once.
            "Moved.xml": other,
        }
        check(sorted(os.listdir(profile_dir)) == sorted(expected),
              "unexpected files in profiles/: %s" % sorted(os.listdir(profile_dir)))
        for name, data in expected.items():
            rwe2e.compare_file(os.path.join(profile_dir, name), data)
            check(os.stat(os.path.join(profile_dir, name)).st_uid == uid,
                  name + " is not owned by the user who ran the program")
        log("the profiles were saved on the way out")


# Sends UDP datagrams of the sizes given to the peer's port 5001 from one socket, reads each
# answer, and prints the IPv4 bytes (headers included) each way as JSON. The socket stays open
# until the end, so that its flow can be named while it runs.
APP_SENDER = r"""
import json, socket, sys, time
sizes = [int(size) for size in sys.argv[1:]]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(5)
up = down = 0
for size in sizes:
    sock.sendto(b"a" * size, ("%s", 5001))
    up += size + 28
    down += len(sock.recv(65535)) + 28
time.sleep(0.5)
print(json.dumps({"down": down, "up": up}))
""" % rwe2e.PEER_ADDRESS


def cgroup2_mount():
    """The cgroup2 mount point (pure at /sys/fs/cgroup, hybrid at /sys/fs/cgroup/unified)."""
    mounts = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            separator = fields.index("-")
            if fields[separator + 1] == "cgroup2":
                mounts.append(fields[4])
    for preferred in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if preferred in mounts:
            return preferred
    return mounts[0] if mounts else None


def in_scopes(names, case):
    """Runs `case` with the paths of new cgroups `names` (named like desktop scopes) under a
    slice of the test's own, and removes them afterwards; skips without a writable cgroup2."""
    mount = cgroup2_mount()
    if mount is None:
        rwe2e.skip("no cgroup2 hierarchy is mounted")
    top = os.path.join(mount, "ratewick-e2e-%d.slice" % os.getpid())
    try:
        os.mkdir(top)
    except OSError as error:
        rwe2e.skip("cgroup2 at %s is not writable: %s" % (mount, error))
    scopes = [os.path.join(top, name) for name in names]
    try:
        for scope in scopes:
            os.mkdir(scope)
        case(scopes)
    finally:
        for made in scopes + [top]:
            for _ in range(100):
                try:
                    os.rmdir(made)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.05)


def entering(scope):
    """A preexec_fn that moves the child into `scope`."""
    def enter():
        with open(os.path.join(scope, "cgroup.procs"), "w") as f:
            f.write("0")
    return enter


def run_apps_case(binary):
    """A process in a cgroup named like a desktop scope sends known traffic while Ratewick
    runs; after a normal end the report by application gives it exactly those bytes, and the
    applications' rows of the profile add up to its day total."""
    in_scopes(["app-gnome-alpha-4242.scope"], lambda scopes: run_apps_in_scope(binary, scopes[0]))


def todays_apps(box, binary, workdir, home, day):
    """After the program ended: today's rows of the profile "Default" by application from
    `--report --by app` ({app: (down, up)}) and its day total from the plain report."""
    env = box.program_env(home)
    del env["DISPLAY"]

    def report(*extra):
        made = rwe2e.run(box.ns_exec(box.app_ns, [binary, "--report", "--format", "csv"] +
                                     list(extra)), cwd=workdir, env=env, check_rc=False)
        check(made.returncode == 0 and made.stderr == "",
              "the report ended with %d: %s" % (made.returncode, made.stderr))
        return made.stdout.splitlines()

    by_app = report("--by", "app")
    by_profile = report()
    if rwe2e.today() != day:
        rwe2e.skip("the day changed during the run")
    year, month, mday = day
    date = "%04d-%02d-%02d" % (year, month + 1, mday + 1)
    check(by_app[0] == "date,profile,app,name,download,upload",
          "the report's columns: " + by_app[0])
    apps = {}
    for line in by_app[1:]:
        fields = line.split(",")
        if fields[0] == date and fields[1] == "Default":
            apps[fields[2]] = (int(fields[4]), int(fields[5]))
    total = None
    for line in by_profile[1:]:
        fields = line.split(",")
        if fields[0] == date and fields[1] == "Default":
            total = (int(fields[2]), int(fields[3]))
    return apps, total


def run_apps_in_scope(binary, scope):
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        peer = rwe2e.start_peer(box)
        # Into the namespace without `ip netns exec`, whose fresh /sys has no cgroup2 mount.
        program = box.spawn(["nsenter", "--net=/run/netns/" + box.app_ns, binary],
                            "ratewick.log", cwd=workdir, env=box.program_env(home))
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")
        check(not rwe2e.find_windows(box.display, "Error"), "an Error box appeared")

        sizes = [100, 1, 1400, 512, 77, 1000, 300, 1472]
        sent = subprocess.run(
            box.ns_exec(box.app_ns, [sys.executable, "-c", APP_SENDER] + [str(s) for s in sizes]),
            capture_output=True, text=True, timeout=60, preexec_fn=entering(scope))
        check(sent.returncode == 0, "the sender did not run:\n" + sent.stderr)
        expected = json.loads(sent.stdout)
        log("alpha sent and received (IPv4 bytes incl. headers): %s" % expected)
        time.sleep(DRAIN_SECONDS)
        program.terminate()
        wait_exit(program, "sigterm")

        apps, total = todays_apps(box, binary, workdir, home, day)
        log("today's rows of Default by application: %s; its day total: %s" % (apps, total))
        check(apps.get("alpha") == (expected["down"], expected["up"]),
              "alpha's row %s, expected %s" % (apps.get("alpha"), expected))
        summed = (sum(a[0] for a in apps.values()), sum(a[1] for a in apps.values()))
        check(summed == total, "the applications add up to %s, the profile's day is %s" % (
            summed, total))
        check(oct(os.stat(os.path.join(workdir, "apps.sqlite")).st_mode & 0o777) == "0o600",
              "apps.sqlite is not private to its user")


# The mixed workload's applications: (scope, application id).
MIXED_APPS = [("app-gnome-alpha-4242.scope", "alpha"),
              ("app-flatpak-org.example.Beta-4343.scope", "org.example.Beta"),
              ("app-gnome-gamma-4444.scope", "gamma"),
              ("app-gnome-delta-4545.scope", "delta")]
# A short-lived sender: it ends as soon as its last answer is in.
SHORT_SENDER = APP_SENDER.replace("time.sleep(0.5)\n", "")
# The far end of delta's listening socket: connects from the peer's side and sends.
PEER_CLIENT = r"""
import socket, time
with socket.create_connection(("%s", 9000), timeout=10, source_address=("%s", 0)) as s:
    for _ in range(10):
        s.sendall(b"x" * 10000)
        time.sleep(0.4)
""" % (rwe2e.APP_ADDRESS, rwe2e.PEER_ADDRESS)


def run_apps_mixed_case(binary):
    """A mixed workload, one kind of traffic per application, one after another: small UDP
    datagrams (alpha), a TCP connection of a few seconds with a download (org.example.Beta), 20
    short-lived processes of three small datagrams each (gamma) and a listening socket receiving
    a connection of four seconds (delta). The long ones last seconds, well beyond the capture's
    hand-over of a new flow to the lookup (up to about a second and a half), also under the
    sanitizers. After a normal end the long-lived ones have exactly
    their own bytes, no application gets more than its own, and the applications with
    "unattributed" add up to the profile's day exactly; the share attributed is logged."""
    in_scopes([scope for scope, _ in MIXED_APPS],
              lambda scopes: run_apps_mixed(binary, dict(zip([a for _, a in MIXED_APPS], scopes))))


def run_apps_mixed(binary, scope_of):
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        peer = rwe2e.start_peer(box)
        program = box.spawn(["nsenter", "--net=/run/netns/" + box.app_ns, binary],
                            "ratewick.log", cwd=workdir, env=box.program_env(home))
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")

        def run_in(app, argv):
            done = subprocess.run(box.ns_exec(box.app_ns, argv), capture_output=True, text=True,
                                  timeout=60, preexec_fn=entering(scope_of[app]))
            check(done.returncode == 0, "%s did not run:\n%s" % (app, done.stderr))
            return json.loads(done.stdout.splitlines()[-1])

        traffic = os.path.join(rwe2e.HERE, "traffic.py")
        expected = {"alpha": run_in("alpha", [sys.executable, "-c", APP_SENDER, "100", "1400",
                                              "512", "1", "77", "1472"]),
                    "org.example.Beta": run_in("org.example.Beta", [sys.executable, traffic,
                                                                    "tcp", str(peer.pid),
                                                                    "8080", "4"])}
        gamma = {"down": 0, "up": 0}
        for i in range(20):
            sent = run_in("gamma", [sys.executable, "-c", SHORT_SENDER, "64", "64", "64"])
            gamma = {d: gamma[d] + sent[d] for d in gamma}
        expected["gamma"] = gamma
        listener = subprocess.Popen(
            box.ns_exec(box.app_ns, [sys.executable, traffic, "listen", str(peer.pid), "9000"]),
            stdout=subprocess.PIPE, text=True, preexec_fn=entering(scope_of["delta"]))
        check(listener.stdout.readline().strip() == "listening", "delta did not listen")
        rwe2e.run(box.ns_exec(box.peer_ns, [sys.executable, "-c", PEER_CLIENT]))
        out, _ = listener.communicate(timeout=60)
        check(listener.returncode == 0, "delta's listener failed")
        expected["delta"] = json.loads(out.splitlines()[-1])
        log("sent and received per application: %s" % expected)
        time.sleep(DRAIN_SECONDS)
        program.terminate()
        wait_exit(program, "sigterm")

        apps, total = todays_apps(box, binary, workdir, home, day)
        log("today's rows of Default by application: %s; its day total: %s" % (apps, total))
        summed = (sum(a[0] for a in apps.values()), sum(a[1] for a in apps.values()))
        check(summed == total, "the applications add up to %s, the profile's day is %s" % (
            summed, total))
        right = 0
        for app, flow in expected.items():
            row = apps.get(app, (0, 0))
            check(row[0] <= flow["down"] and row[1] <= flow["up"],
                  "%s got %s, more than its own %s" % (app, row, flow))
            right += row[0] + row[1]
        sent = sum(flow["down"] + flow["up"] for flow in expected.values())
        log("attributed to the right application: %d of %d bytes (%.2f %%)" % (
            right, sent, 100.0 * right / sent))
        # Whatever lives while its first datagram reaches the lookup is named exactly; the
        # short-lived processes' sockets may be gone by then, and their bytes then stay
        # unattributed (never another application's).
        for app in ("alpha", "org.example.Beta", "delta"):
            check(apps.get(app) == (expected[app]["down"], expected[app]["up"]),
                  "%s's row %s, expected %s" % (app, apps.get(app), expected[app]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("case", choices=["exit-menu", "sigterm", "window-close",
                                         "display-lost", "hostile-files", "unprivileged",
                                         "end-with-dialog", "wayland-sigterm",
                                         "wayland-display-lost", "unreadable-kept",
                                         "names-round-trip", "failed-save", "second-instance",
                                         "two-addresses", "report-fresh",
                                         "login-offer", "apps-by-app", "apps-mixed"])
    args = parser.parse_args()
    rwe2e.require_environment(("ip", "sysctl", "Xvfb", "xdotool", "setpriv", "nsenter"))
    if not os.access(args.binary, os.X_OK):
        print("no program binary at " + args.binary)
        return 1
    if args.case in ("exit-menu", "sigterm", "window-close", "display-lost"):
        return rwe2e.run_case(lambda: run_capture_case(args.binary, args.case))
    if args.case.startswith("wayland-"):
        for tool in ("weston", "weston-debug"):
            if shutil.which(tool) is None:
                rwe2e.skip("%s is not installed" % tool)
        how = "sigterm" if args.case == "wayland-sigterm" else "compositor ending"
        return rwe2e.run_case(lambda: run_wayland_case(args.binary, how))
    if args.case == "end-with-dialog":
        return rwe2e.run_case(lambda: run_end_with_dialog_case(args.binary))
    if args.case == "hostile-files":
        return rwe2e.run_case(lambda: run_hostile_case(args.binary))
    if args.case == "unreadable-kept":
        return rwe2e.run_case(lambda: run_unreadable_case(args.binary))
    if args.case == "names-round-trip":
        return rwe2e.run_case(lambda: run_names_case(args.binary))
    if args.case == "failed-save":
        return rwe2e.run_case(lambda: run_failed_save_case(args.binary))
    if args.case == "second-instance":
        return rwe2e.run_case(lambda: run_second_instance_case(args.binary))
    if args.case == "two-addresses":
        return rwe2e.run_case(lambda: run_two_addresses_case(args.binary))
    if args.case == "report-fresh":
        return rwe2e.run_case(lambda: run_report_case(args.binary))
    if args.case == "apps-mixed":
        return rwe2e.run_case(lambda: run_apps_mixed_case(args.binary))
    if args.case == "apps-by-app":
        return rwe2e.run_case(lambda: run_apps_case(args.binary))
    if args.case == "login-offer":
        return rwe2e.run_case(lambda: run_login_offer_case(args.binary))
    return rwe2e.run_case(lambda: run_unprivileged_case(args.binary))


if __name__ == "__main__":
    sys.exit(main())
