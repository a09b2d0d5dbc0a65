"""Shared pieces of Ratewick's end-to-end tests: a private network namespace pair, an Xvfb
display, the program under test, X11 window control and the profile file format.

Standard library only. Every wait has a time limit; every process started here is ended by
its own id, and the namespaces are deleted on the way out.
"""

import ctypes
import ctypes.util
import difflib
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77

# Addresses of the two ends of the veth pair. 198.18.0.0/15 is reserved for benchmarking and
# never routed; the traffic of these tests stays between these two namespaces.
APP_ADDRESS = "198.18.0.1"
PEER_ADDRESS = "198.18.0.2"
NETNS_PREFIX = "rwe2e-"
HERE = os.path.dirname(os.path.abspath(__file__))
# Generous: the window normally shows well within a second; a loaded CI machine or a
# sanitizer build is slower. The measured time is printed either way.
WINDOW_TIMEOUT = 30
# Time for the capture to hand the last packets to the accounting (ring block time-out plus
# the capture process's hold, at most 0.4 s) before the program is asked to end.
DRAIN_SECONDS = 2.0


def log(message):
    print(message, flush=True)


def skip(reason):
    log("SKIP: " + reason)
    sys.exit(SKIP)


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def run_case(case):
    """Runs one test case (a function of no arguments) and gives the process exit code:
    0 when it passes, 1 when a check fails or a step times out."""
    started = time.monotonic()
    try:
        case()
    except (TestFailure, subprocess.TimeoutExpired) as failure:
        print("FAIL: %s" % failure)
        return 1
    log("PASS (%.1f s)" % (time.monotonic() - started))
    return 0


def run(argv, timeout=30, check_rc=True, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check_rc and result.returncode != 0:
        raise TestFailure("command failed (%d): %s\n%s%s" % (
            result.returncode, " ".join(argv), result.stdout, result.stderr))
    return result


def require_environment(tools=("ip", "Xvfb", "xdotool")):
    """Skips (exit 77) when the test cannot run here, saying why."""
    if os.geteuid() != 0:
        skip("needs root to make a private network namespace and to grant capture rights")
    for tool in tools:
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)


def _die_with_parent():
    # A test killed by a CTest timeout must not leave Xvfb or the program behind.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_namespaces():
    """Deletes namespaces this suite left behind when a run was killed (its pid is gone)."""
    result = run(["ip", "netns", "list"], check_rc=False)
    for line in result.stdout.splitlines():
        match = re.match(NETNS_PREFIX + r"(\d+)-\w+", line.split(" ")[0])
        if match and not _pid_alive(int(match.group(1))):
            run(["ip", "netns", "del", match.group(0)], check_rc=False)


class Sandbox:
    """A temporary directory, two network namespaces joined by a veth pair, and an Xvfb."""

    def __init__(self):
        self.tmp = None
        self.app_ns = NETNS_PREFIX + "%d-app" % os.getpid()
        self.peer_ns = NETNS_PREFIX + "%d-peer" % os.getpid()
        self.namespaces = []
        self.processes = []
        self.display = None

    def __enter__(self):
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        remove_stale_namespaces()
        self.tmp = tempfile.mkdtemp(prefix="ratewick-e2e-")
        os.chmod(self.tmp, 0o755)  # the unprivileged run must reach its directory
        self._make_namespaces()
        self._start_xvfb()
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            stop_process(process)
        for ns in self.namespaces:
            run(["ip", "netns", "del", ns], check_rc=False)
        if os.environ.get("RATEWICK_E2E_KEEP"):
            log("kept " + self.tmp)
        elif self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    # ---- network ----------------------------------------------------------------------

    def ns_exec(self, ns, argv):
        return ["ip", "netns", "exec", ns] + list(argv)

    def _make_namespaces(self):
        for ns in (self.app_ns, self.peer_ns):
            run(["ip", "netns", "add", ns])
            self.namespaces.append(ns)
            # IPv6 is off so that the link carries nothing but the tests' own IPv4 traffic.
            # Without timestamps, SACK and window scaling a TCP header is 20 bytes, and 24
            # in SYN and SYN-ACK (MSS option only): the expected byte counts rest on that.
            for setting in ("net.ipv6.conf.all.disable_ipv6=1",
                            "net.ipv6.conf.default.disable_ipv6=1",
                            "net.ipv4.tcp_timestamps=0", "net.ipv4.tcp_sack=0",
                            "net.ipv4.tcp_window_scaling=0", "net.ipv4.tcp_ecn=0"):
                run(self.ns_exec(ns, ["sysctl", "-qw", setting]))
        run(["ip", "link", "add", "rw-app", "netns", self.app_ns, "type", "veth",
             "peer", "name", "rw-peer", "netns", self.peer_ns])
        for ns, dev, address in ((self.app_ns, "rw-app", APP_ADDRESS),
                                 (self.peer_ns, "rw-peer", PEER_ADDRESS)):
            run(self.ns_exec(ns, ["ip", "addr", "add", address + "/24", "dev", dev]))
            run(self.ns_exec(ns, ["ip", "link", "set", dev, "up"]))
            run(self.ns_exec(ns, ["ip", "link", "set", "lo", "up"]))
        # Wait until the link carries traffic: one ping each way would itself be IPv4
        # traffic, so watch the carrier instead.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            state = run(self.ns_exec(self.app_ns, ["cat", "/sys/class/net/rw-app/operstate"]),
                        check_rc=False).stdout.strip()
            if state == "up":
                return
            time.sleep(0.05)
        raise TestFailure("the veth link did not come up")

    # ---- display ----------------------------------------------------------------------

    def _start_xvfb(self):
        self.display = start_xvfb(self.tmp, self.processes)
        self.xvfb = self.processes[-1]

    def stop_display(self):
        """Ends the X server under whatever runs on it."""
        stop_process(self.xvfb)

    # ---- processes --------------------------------------------------------------------

    def spawn(self, argv, log_name, cwd=None, env=None, stdin=None, stdout=None):
        logfile = open(os.path.join(self.tmp, log_name), "w")
        process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin,
                                   stdout=stdout if stdout is not None else logfile,
                                   stderr=logfile, preexec_fn=_die_with_parent)
        process.log_path = logfile.name
        self.processes.append(process)
        return process

    def run_folders(self):
        """The folder the program runs in, with its empty profiles/, and the home folder of
        its user: (workdir, home)."""
        workdir = os.path.join(self.tmp, "run")
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(workdir, "profiles"))
        os.makedirs(home)
        return workdir, home

    def program_env(self, home, answered=True):
        env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "DISPLAY": self.display,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "QT_QPA_PLATFORM": "xcb",
            # No session bus: the tray falls back or is refused, nothing is auto-launched.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
            # No system bus either: NetworkManager is never the machine's own (a test that
            # needs one sets its private stand-in's bus).
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent",
            "LANG": "C.UTF-8",
            "TZ": os.environ.get("TZ", ""),
        }
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if not env["TZ"]:
            del env["TZ"]
        os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)
        if answered:
            answer_start_at_login(home)
        return env


def answer_start_at_login(home):
    """A first start asks whether to start at login, in a box over the window: these runs
    start with the question answered (no), unless they kept settings of their own. What is
    made belongs to the home folder's owner, who runs the program."""
    folder = os.path.join(home, ".config", "ratewick")
    path = os.path.join(folder, "ratewick.conf")
    if os.path.exists(path):
        return
    owner = os.stat(home)
    made = []
    for part in (os.path.join(home, ".config"), folder):
        if not os.path.isdir(part):
            os.mkdir(part, 0o700)
            made.append(part)
    with open(path, "w") as f:
        f.write("[login]\nstartOffered=true\n")
    for made_path in made + [path]:
        os.chown(made_path, owner.st_uid, owner.st_gid)


def stop_process(process, timeout=5):
    if process.poll() is not None:
        return
    try:
        process.terminate()
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)


def tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


# ---- Xvfb -------------------------------------------------------------------------------

# Display numbers are handed out under this lock, from XVFB_FIRST_DISPLAY up. Two servers
# started at once with -displayfd can pick the same number, and the second then removes the
# first one's socket file: only the abstract socket is left, which a program in another network
# namespace cannot reach. Picking the number ourselves, one server at a time, avoids that.
XVFB_LOCK = "/tmp/.ratewick-xvfb.lock"
XVFB_FIRST_DISPLAY = 120
XVFB_LAST_DISPLAY = 999


# The servers started here, by display name: (process, log path), for failure reports.
_xvfb_servers = {}


def _display_taken(number):
    return (os.path.exists("/tmp/.X%d-lock" % number) or
            os.path.exists("/tmp/.X11-unix/X%d" % number))


def _wait_for_displayfd(read_end, process, timeout):
    """What Xvfb writes to its -displayfd once it accepts clients; b"" when it ended first."""
    number = b""
    deadline = time.monotonic() + timeout
    os.set_blocking(read_end, False)
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        try:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        except BlockingIOError:
            if process.poll() is not None:
                break
            time.sleep(0.02)
    return number


def start_xvfb(tmp, processes, size="1024x768x24"):
    """Starts an Xvfb on a display number of its own and gives the display name (":N").
    The server is appended to `processes` so that the caller ends it."""
    with open(os.open(XVFB_LOCK, os.O_RDWR | os.O_CREAT, 0o666), "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            for number in range(XVFB_FIRST_DISPLAY, XVFB_LAST_DISPLAY + 1):
                if _display_taken(number):
                    continue
                read_end, write_end = os.pipe()
                log_path = os.path.join(tmp, "xvfb-%d.log" % number)
                process = subprocess.Popen(
                    # -noreset: by default the server resets whenever its last client leaves,
                    # and a client that connects during the reset is turned away; the harness's
                    # short xdotool clients make that happen all the time.
                    ["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-screen", "0", size,
                     "-nolisten", "tcp", "-noreset"],
                    pass_fds=[write_end], stdout=subprocess.DEVNULL,
                    stderr=open(log_path, "w"),
                    preexec_fn=_die_with_parent)
                os.close(write_end)
                written = _wait_for_displayfd(read_end, process, 20)
                os.close(read_end)
                socket_file = "/tmp/.X11-unix/X%d" % number
                if written.strip() == str(number).encode() and os.path.exists(socket_file):
                    processes.append(process)
                    _xvfb_servers[":%d" % number] = (process, log_path)
                    return ":%d" % number
                # Taken by a server outside this lock after all, or a server that did not come
                # up: end it and try the next number.
                stop_process(process)
            raise TestFailure("Xvfb did not start on any free display number")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


# ---- X11 --------------------------------------------------------------------------------

def xdotool(display, *args, timeout=10):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                          timeout=timeout, env=env)


def click_at(display, x, y, button="1"):
    """Moves the pointer to (x, y) and clicks. A synchronous move waits for the pointer to
    move, so it would wait for ever where the pointer already is: then only the click."""
    where = xdotool(display, "getmouselocation", "--shell").stdout
    position = dict(line.split("=", 1) for line in where.split() if "=" in line)
    if (position.get("X"), position.get("Y")) == (str(x), str(y)):
        xdotool(display, "click", button)
    else:
        xdotool(display, "mousemove", "--sync", str(x), str(y), "click", button)


def find_windows(display, title):
    """Ids of the visible top-level windows whose title is exactly `title`."""
    result = xdotool(display, "search", "--onlyvisible", "--name", "^%s$" % re.escape(title))
    return [int(w) for w in result.stdout.split()]


def wait_for_window(display, title, process, timeout, fail_title=None):
    """Polls until a window titled `title` is visible. Returns (window id, seconds waited).
    A visible window titled `fail_title` (an error box, say) fails at once."""
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        windows = find_windows(display, title)
        if windows:
            return windows[0], time.monotonic() - started
        if fail_title is not None and find_windows(display, fail_title):
            # Both may have appeared since the look above (a box the window opens at once):
            # only a box without the window is a failure.
            windows = find_windows(display, title)
            if windows:
                return windows[0], time.monotonic() - started
            raise TestFailure("a %r window appeared instead of %r" % (fail_title, title))
        if process is not None and process.poll() is not None:
            raise TestFailure("the program ended (exit %s) before its %r window appeared:\n%s%s"
                              % (process.returncode, title, tail(process.log_path),
                                 display_state(display)))
        time.sleep(0.02)
    raise TestFailure("no %r window within %d s" % (title, timeout))


def display_state(display):
    """What the harness knows of a display, for a failure that may lie there."""
    number = display.lstrip(":")
    socket_file = "/tmp/.X11-unix/X" + number
    lines = ["display %s: socket file %s" % (
        display, "present" if os.path.exists(socket_file) else "MISSING")]
    if display in _xvfb_servers:
        process, log_path = _xvfb_servers[display]
        lines.append("server pid %d %s; its log:\n%s" % (
            process.pid, "running" if process.poll() is None else
            "ENDED (%s)" % process.returncode, tail(log_path, 15)))
    return "\n" + "\n".join(lines)


def window_geometry(display, window):
    result = xdotool(display, "getwindowgeometry", "--shell", str(window))
    values = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _XClientMessageEvent),
                ("pad", ctypes.c_long * 24)]


def _xlib():
    """libX11 with the prototypes of the calls every helper here makes."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    return xlib


def selection_owner(display, selection):
    """The window that owns an X selection (0 when none), e.g. a system tray's
    _NET_SYSTEM_TRAY_S0."""
    xlib = _xlib()
    xlib.XGetSelectionOwner.restype = ctypes.c_ulong
    xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    check(dpy, "cannot open display " + display)
    try:
        return xlib.XGetSelectionOwner(dpy, xlib.XInternAtom(dpy, selection.encode(), 0))
    finally:
        xlib.XCloseDisplay(dpy)


def close_window(display, window):
    """Sends WM_DELETE_WINDOW, which is what a window manager's close box does."""
    xlib = _xlib()
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    check(dpy, "cannot open display " + display)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        check(xlib.XSendEvent(dpy, window, 0, 0, ctypes.byref(event)) != 0,
              "XSendEvent failed")
        xlib.XFlush(dpy)
    finally:
        xlib.XCloseDisplay(dpy)


# ---- profile files ----------------------------------------------------------------------

def format_count(value):
    """Six significant digits, exponent of at least three digits, as the program writes."""
    text = "%.6g" % value
    if "e" in text:
        mantissa, exponent = text.split("e")
        text = "%se%s%s" % (mantissa, exponent[0], exponent[1:].lstrip("0").rjust(3, "0"))
    return text


def escape(text):
    """As the program writes texts: markup characters as entities, CR, LF and tab as character
    references (raw, XML would read a CR LF back as LF)."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\r", "&#13;").replace("\n", "&#10;").replace("\t", "&#9;"))


class ProfileData:
    """One profile as the tests see it: years is a list of (year, {(month, day): [down, up]})
    in file order, month and day as indexes from 0."""

    def __init__(self, name, ip, ip_filters=(), port_filters=(), years=(), plan=None):
        self.name = name
        # The attributes of the <plan/> element after the port filters; None for no plan.
        self.plan = plan
        self.ip = ip
        self.ip_filters = list(ip_filters)
        self.port_filters = list(port_filters)
        self.years = [(year, {k: list(v) for k, v in cells.items()}) for year, cells in years]

    def copy(self):
        return ProfileData(self.name, self.ip, self.ip_filters, self.port_filters, self.years,
                           self.plan)

    def add(self, day, down, up):
        year, month, mday = day
        for y, cells in self.years:
            if y == year:
                cell = cells.setdefault((month, mday), [0.0, 0.0])
                cell[0] += down
                cell[1] += up
                return
        self.years.append((year, {(month, mday): [float(down), float(up)]}))

    def render(self):
        lines = ['<?xml version="1.0"?>', "", "<Profiles>", "\t<Profile>",
                 "\t\t<name>%s</name>" % escape(self.name), "\t\t<ip>%s</ip>" % escape(self.ip)]
        lines += ["\t\t<ipFilter>%s</ipFilter>" % escape(f) for f in self.ip_filters]
        lines += ["\t\t<portFilter>%d</portFilter>" % p for p in self.port_filters]
        if self.plan is not None:
            lines.append("\t\t<plan %s/>" % self.plan)
        for year, cells in self.years:
            for month in range(12):
                for mday in range(31):
                    down, up = cells.get((month, mday), (0.0, 0.0))
                    for tag, count in (("down", down), ("up", up)):
                        if count > 0:
                            lines.append('\t\t<%s y="%d" m="%d" d="%d">%s</%s>' % (
                                tag, year, month, mday, format_count(count), tag))
        lines += ["\t</Profile>", "</Profiles>"]
        return ("\r\n".join(lines)).encode("utf-8")


def today():
    """(year, month index, day index) in local time, as the program files a day total."""
    now = time.localtime()
    return now.tm_year, now.tm_mon - 1, now.tm_mday - 1


def compare_file(path, expected):
    with open(path, "rb") as f:
        actual = f.read()
    if actual != expected:
        diff = difflib.unified_diff(
            expected.decode("utf-8", "replace").splitlines(True),
            actual.decode("utf-8", "replace").splitlines(True),
            "expected " + os.path.basename(path), "written " + os.path.basename(path))
        raise TestFailure("%s differs from the expected bytes:\n%s" % (path, "".join(diff)))


def snapshot(root, skip_dirs=()):
    """Every path under root with its size and modification time, skipping skip_dirs."""
    result = {}
    for directory, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(directory, d) not in skip_dirs]
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            result[path] = (st.st_size, st.st_mtime_ns)
    return result


def start_peer(box):
    """The peer's traffic servers (traffic.py peer) in the peer namespace, once they are ready."""
    peer = box.spawn(box.ns_exec(box.peer_ns, [sys.executable, os.path.join(HERE, "traffic.py"),
                                               "peer"]),
                     "peer.log", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    check(peer.stdout.readline().strip() == b"ready",
          "the peer servers did not start:\n" + tail(peer.log_path))
    return peer


def run_traffic(box, peer):
    """The program side's traffic against `peer`; returns its flows (IPv4 bytes incl. headers)."""
    traffic = subprocess.run(
        box.ns_exec(box.app_ns, [sys.executable, os.path.join(HERE, "traffic.py"), "app",
                                  str(peer.pid)]),
        capture_output=True, text=True, timeout=60)
    check(traffic.returncode == 0, "the traffic did not run:\n" + traffic.stderr)
    flows = json.loads(traffic.stdout)
    log("flows (IPv4 bytes incl. headers): " + json.dumps(flows))
    return flows


def answer_error_box(box, program, timeout=WINDOW_TIMEOUT):
    """Waits for the "Error" box and answers it as a user would (focus, Enter; the close box
    if Enter did not close it). Returns the seconds it took to appear."""
    window, waited = wait_for_window(box.display, "Error", program, timeout)
    log("Error box shown after %.3f s" % waited)
    xdotool(box.display, "windowfocus", "--sync", str(window))
    xdotool(box.display, "key", "Return")
    deadline = time.monotonic() + 5
    while find_windows(box.display, "Error") and time.monotonic() < deadline:
        time.sleep(0.05)
    for left in find_windows(box.display, "Error"):
        log("Enter did not close the box; closing it through WM_DELETE_WINDOW")
        close_window(box.display, left)
    return waited
