#!/usr/bin/env python3
"""End-to-end tests of the capture process: the real ratewick binary and the ratewick-capture
beside it, under Xvfb, with real packets in a private network namespace.

usage: capture_process_e2e.py --binary PATH CASE
  lease-arrives    the program starts with no address on its interface; the address comes
                   later (a DHCP lease); the Default profile takes it and counts its traffic
  no-packet-socket the windows' process holds no packet socket, and no process that holds one
                   ever reads the plugin directories named in the environment
  capture-dies     the capture process is killed: the program says so once, keeps running,
                   starts it again, counts the traffic after that and saves the profiles on the
                   way out
  launcher-dies    the launcher that would start the capture process again is killed: the
                   program reaps it at once (no zombie), keeps counting and ends normally
  no-standard-descriptors
                   started with standard input, output and error closed and logging: the
                   program, the launcher and the capture process have /dev/null there, the
                   launcher starts no capture process, and the program ends normally
Exit code 0 pass, 1 fail, 77 skipped (not root, or a tool missing).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rwe2e  # noqa: E402
from rwe2e import APP_ADDRESS, ProfileData, TestFailure, check, log  # noqa: E402

WINDOW_TIMEOUT = rwe2e.WINDOW_TIMEOUT
# The listeners follow a new address within 2 s; traffic starts only after that.
FOLLOW_SECONDS = 2.0
start_peer = rwe2e.start_peer
run_traffic = rwe2e.run_traffic


def end_program(program, pid=None):
    """SIGTERM to the program (`pid` when it runs under another process, such as strace);
    waits for `program` to end with exit code 0."""
    if pid is None:
        program.terminate()
    else:
        os.kill(pid, signal.SIGTERM)
    try:
        program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise TestFailure("the program did not end within 30 s of SIGTERM")
    check(program.returncode == 0, "the program ended with %s:\n%s" % (
        program.returncode, rwe2e.tail(program.log_path)))


def run_lease_case(binary):
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        # Started before the network is up: no address on the program's interface.
        rwe2e.run(box.ns_exec(box.app_ns, ["ip", "addr", "flush", "dev", "rw-app"]))
        peer = start_peer(box)

        program = box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir,
                            env=box.program_env(home))
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")
        check(not rwe2e.find_windows(box.display, "Error"), "an Error box appeared")

        # The lease arrives.
        rwe2e.run(box.ns_exec(box.app_ns, ["ip", "addr", "add", APP_ADDRESS + "/24", "dev",
                                           "rw-app"]))
        time.sleep(FOLLOW_SECONDS)
        flows = run_traffic(box, peer)
        # Ended at once: what the capture still holds (up to the last second and a half) is
        # handed over and counted before the last save.
        end_program(program)
        if rwe2e.today() != day:
            rwe2e.skip("the day changed during the run; totals went to two days")

        expected = ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0])
        expected.add(day, sum(f["down"] for f in flows.values()),
                     sum(f["up"] for f in flows.values()))
        profile_dir = os.path.join(workdir, "profiles")
        check(sorted(os.listdir(profile_dir)) == ["Default.xml"],
              "unexpected files in profiles/: %s" % sorted(os.listdir(profile_dir)))
        rwe2e.compare_file(os.path.join(profile_dir, "Default.xml"), expected.render())
        log("Default took the new address and counted every byte of its traffic")


def packet_socket_inodes(box):
    """Inodes of the packet sockets open in the program's namespace (/proc/net/packet)."""
    text = rwe2e.run(box.ns_exec(box.app_ns, ["cat", "/proc/net/packet"])).stdout
    inodes = set()
    for line in text.splitlines()[1:]:
        fields = line.split()
        if fields:
            inodes.add(fields[-1])
    return inodes


def socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        match = re.match(r"socket:\[(\d+)\]", target)
        if match:
            inodes.add(match.group(1))
    return inodes


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def children_running(pid, name):
    """The children of `pid` that run the program `name`."""
    found = []
    for child in children(pid):
        try:
            if program_name(child) == name:
                found.append(child)
        except OSError:
            pass
    return found


def program_name(pid):
    """The file name of the program a process runs (comm is cut at 15 characters)."""
    return os.path.basename(os.readlink("/proc/%d/exe" % pid))


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


def run_no_packet_socket_case(binary):
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        plugins = os.path.join(box.tmp, "user-plugins")
        platform_plugins = os.path.join(box.tmp, "user-platform-plugins")
        for directory in (plugins, platform_plugins):
            os.makedirs(os.path.join(directory, "platforms"))
        env = box.program_env(home)
        env["QT_PLUGIN_PATH"] = plugins
        env["QT_QPA_PLATFORM_PLUGIN_PATH"] = platform_plugins
        # LeakSanitizer cannot run under ptrace; a sanitizer build's leak check belongs to the
        # other tests.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        trace = os.path.join(box.tmp, "strace.log")
        program = box.spawn(box.ns_exec(box.app_ns, [
            "strace", "-f", "-qq", "-o", trace, "-e",
            "trace=execve,socket,open,openat,openat2,stat,lstat,newfstatat,statx,access,"
            "faccessat,faccessat2,readlink,readlinkat,getdents64,chdir",
            binary]), "ratewick.log", cwd=workdir, env=env)
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT * 2, "Error")

        # The processes: strace -> ip netns exec (replaced by the program) -> the capture process
        # and the launcher that would start it again (a fork of the program).
        gui = [p for p in children(program.pid)]
        check(len(gui) == 1, "expected one traced program, found %s" % gui)
        gui = gui[0]
        check(program_name(gui) == "ratewick", "the traced process is not ratewick")
        helpers = children_running(gui, "ratewick-capture")
        check(len(helpers) == 1, "expected one capture process, found %s" % helpers)
        helper = helpers[0]
        launchers = children_running(gui, "ratewick")
        check(len(launchers) == 1, "expected one launcher, found %s" % launchers)
        check(sorted(children(gui)) == sorted(helpers + launchers),
              "the program has other children: %s" % children(gui))
        launcher = launchers[0]

        packet = packet_socket_inodes(box)
        gui_packet = socket_inodes(gui) & packet
        helper_packet = socket_inodes(helper) & packet
        log("packet sockets: windows' process %s, capture process %s" % (
            sorted(gui_packet), sorted(helper_packet)))
        check(not gui_packet, "the windows' process holds a packet socket")
        check(not socket_inodes(launcher) & packet, "the launcher holds a packet socket")
        check(sorted(os.listdir("/proc/%d/fd" % launcher)) == ["0", "1", "2", "3"],
              "the launcher holds more than its request socket: %s" %
              os.listdir("/proc/%d/fd" % launcher))
        check(status_field(launcher, "CapEff") == "0000000000000000",
              "the launcher keeps capabilities")
        check(len(helper_packet) == 1, "the capture process holds %d packet sockets" %
              len(helper_packet))
        check(status_field(gui, "CapEff") == "0000000000000000",
              "the windows' process keeps capabilities")
        check(status_field(helper, "CapEff") == "0000000000000000",
              "the capture process keeps capabilities after opening its socket")
        check(status_field(helper, "NoNewPrivs") == "1", "the capture process lacks no_new_privs")
        with open("/proc/%d/environ" % helper, "rb") as f:
            check(f.read() == b"", "the capture process has an environment")

        end_program(program, gui)

        # Every thread that opened a packet socket, and what it touched.
        packet_tids = set()
        lines_by_tid = {}
        with open(trace, errors="replace") as f:
            for line in f:
                tid, _, call = line.partition(" ")
                call = call.lstrip()
                lines_by_tid.setdefault(tid, []).append(call)
                if call.startswith("socket(AF_PACKET"):
                    packet_tids.add(tid)
        check(str(launcher) not in packet_tids, "the launcher opened a packet socket")
        check(packet_tids == {str(helper)},
              "packet sockets were opened by %s, not only by the capture process %d" % (
                  sorted(packet_tids), helper))
        read_by_gui = any(plugins in call or platform_plugins in call
                          for tid, calls in lines_by_tid.items() if tid not in packet_tids
                          for call in calls)
        check(read_by_gui, "the trace shows no process reading the plugin directories: "
                           "the check would prove nothing")
        for tid in packet_tids:
            touched = [call for call in lines_by_tid[tid]
                       if plugins in call or platform_plugins in call]
            check(not touched, "the capture process read the plugin directories: %s" % touched)
        log("only the capture process opened a packet socket, and it never read %s" % plugins)


def run_capture_dies_case(binary):
    day = rwe2e.today()
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        peer = start_peer(box)
        program = box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir,
                            env=box.program_env(home))
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")
        helpers = children_running(program.pid, "ratewick-capture")
        check(len(helpers) == 1, "expected one capture process, found %s" % helpers)
        launchers = children_running(program.pid, "ratewick")
        check(len(launchers) == 1, "expected one launcher, found %s" % launchers)
        os.kill(helpers[0], signal.SIGKILL)

        rwe2e.answer_error_box(box, program)  # shown once the capture process was killed
        deadline = time.monotonic() + 10
        restarted = []
        while not restarted and time.monotonic() < deadline:
            time.sleep(0.1)
            restarted = children_running(launchers[0], "ratewick-capture")
        check(len(restarted) == 1, "the capture process was not started again: %s\n%s" % (
            restarted, rwe2e.tail(program.log_path)))
        log("capture process %d started again as %d" % (helpers[0], restarted[0]))
        time.sleep(1.0)  # it opens its socket and reports before it is read
        flows = run_traffic(box, peer)

        check(not rwe2e.find_windows(box.display, "Error"), "the Error box came back")
        check(program.poll() is None, "the program ended when its capture process died")
        end_program(program)
        if rwe2e.today() != day:
            rwe2e.skip("the day changed during the run; totals went to two days")
        expected = ProfileData("Default", APP_ADDRESS, ["*.*.*.*"], [0])
        expected.add(day, sum(f["down"] for f in flows.values()),
                     sum(f["up"] for f in flows.values()))
        profile_dir = os.path.join(workdir, "profiles")
        check(sorted(os.listdir(profile_dir)) == ["Default.xml"],
              "the profiles were not saved: %s" % sorted(os.listdir(profile_dir)))
        rwe2e.compare_file(os.path.join(profile_dir, "Default.xml"), expected.render())
        log("told once, started again, the later traffic counted, saved on the way out")


def process_state(pid):
    """The state letter of `pid` ('Z' a zombie), None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return None


def run_launcher_dies_case(binary):
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        program = box.spawn(box.ns_exec(box.app_ns, [binary]), "ratewick.log", cwd=workdir,
                            env=box.program_env(home))
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")
        launchers = children_running(program.pid, "ratewick")
        check(len(launchers) == 1, "expected one launcher, found %s" % launchers)
        launcher = launchers[0]
        helpers = children_running(program.pid, "ratewick-capture")
        check(len(helpers) == 1, "expected one capture process, found %s" % helpers)
        os.kill(launcher, signal.SIGKILL)

        deadline = time.monotonic() + 5
        while process_state(launcher) is not None and time.monotonic() < deadline:
            time.sleep(0.05)
        check(process_state(launcher) is None,
              "the killed launcher is left in state %s" % process_state(launcher))
        check(program.poll() is None, "the program ended with its launcher")
        check(children_running(program.pid, "ratewick-capture") == helpers,
              "the capture process did not keep running")
        check(not rwe2e.find_windows(box.display, "Error"), "an Error box appeared")
        end_program(program)
        log("the killed launcher was reaped at once; the program ran on and ended normally")


def standard_targets(pid):
    """What descriptors 0, 1 and 2 of `pid` refer to; None for a closed one."""
    targets = []
    for fd in range(3):
        try:
            targets.append(os.readlink("/proc/%d/fd/%d" % (pid, fd)))
        except FileNotFoundError:
            targets.append(None)
    return targets


def run_no_standard_descriptors_case(binary):
    with rwe2e.Sandbox() as box:
        workdir, home = box.run_folders()
        env = box.program_env(home)
        # Lines on standard error every second or so: with the launcher's request socket there,
        # each would be a request to start a capture program.
        env["QT_LOGGING_RULES"] = "ratewick.*.debug=true"
        program = box.spawn(box.ns_exec(box.app_ns, [
            "sh", "-c", 'exec "$0" <&- >&- 2>&-', binary]), "ratewick.log", cwd=workdir, env=env)
        rwe2e.wait_for_window(box.display, "Ratewick", program, WINDOW_TIMEOUT, "Error")
        check(program_name(program.pid) == "ratewick", "the program is not ratewick")
        launchers = children_running(program.pid, "ratewick")
        check(len(launchers) == 1, "expected one launcher, found %s" % launchers)
        launcher = launchers[0]
        helpers = children_running(program.pid, "ratewick-capture")
        check(len(helpers) == 1, "expected one capture process, found %s" % helpers)
        helper = helpers[0]

        # The capture processes the launcher starts, seen over a few seconds of logging.
        started = set()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            started.update(children(launcher))
            time.sleep(0.05)
        check(not started, "the launcher started %d processes unasked" % len(started))
        for pid, name in ((program.pid, "program"), (launcher, "launcher")):
            targets = standard_targets(pid)
            check(targets == ["/dev/null"] * 3,
                  "the %s's standard descriptors are %s" % (name, targets))
        targets = standard_targets(helper)
        check(targets[0] == "/dev/null" and targets[2] == "/dev/null" and
              targets[1].startswith("pipe:"),
              "the capture process's standard descriptors are %s" % targets)
        check(children_running(program.pid, "ratewick-capture") == [helper],
              "the first capture process was replaced")
        check(not rwe2e.find_windows(box.display, "Error"), "an Error box appeared")
        end_program(program)
        log("/dev/null on the closed descriptors; the launcher started nothing in 4 s of logging")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("case", choices=["lease-arrives", "no-packet-socket", "capture-dies",
                                         "launcher-dies", "no-standard-descriptors"])
    args = parser.parse_args()
    tools = ("ip", "sysctl", "Xvfb", "xdotool")
    if args.case == "no-packet-socket":
        tools += ("strace",)
    rwe2e.require_environment(tools)
    if not os.access(args.binary, os.X_OK):
        print("no program binary at " + args.binary)
        return 1
    if args.case == "lease-arrives":
        return rwe2e.run_case(lambda: run_lease_case(args.binary))
    if args.case == "capture-dies":
        return rwe2e.run_case(lambda: run_capture_dies_case(args.binary))
    if args.case == "launcher-dies":
        return rwe2e.run_case(lambda: run_launcher_dies_case(args.binary))
    if args.case == "no-standard-descriptors":
        return rwe2e.run_case(lambda: run_no_standard_descriptors_case(args.binary))
    return rwe2e.run_case(lambda: run_no_packet_socket_case(args.binary))


if __name__ == "__main__":
    sys.exit(main())
