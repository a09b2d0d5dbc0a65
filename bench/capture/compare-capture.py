#!/usr/bin/env python3
"""Ratewick against tcpdump and iftop on the same traffic, in a private pair of network
namespaces (needs root; traffic stays inside the pair, addresses from 198.18.0.0/15).

The whole program runs (the windows' process, offscreen, and its capture process) with 20
profiles and three local addresses, next to `tcpdump -w /dev/null` and `iftop -t` on the same
interface, while the peer sends
  1. a flood of minimum-size UDP datagrams (46-byte IPv4 datagrams, 60-byte frames), then
  2. a bulk TCP transfer with the veth's offloads on (GRO/TSO super-packets).
For each phase it prints every capturer's CPU time (user + system, all threads and processes)
per datagram and per MB (as measured, and above its idle CPU), Ratewick's ratio to each, what each lost, and Ratewick's resident
memory (both processes) with 20 profiles and three addresses.

usage: compare-capture.py [--build-dir build/release] [--datagrams N] [--megabytes M]
                          [--window shown|tray]
--window tray starts Ratewick as the login autostart does (`--tray`): with no tray offscreen the
window stays minimised, so it counts without repainting (what it costs while out of sight).
Builds ratewick, ratewick-capture and make_profiles in the build directory (Release) first.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP, PEER = "198.18.0.1", "198.18.0.2"
EXTRA = ("198.18.0.11", "198.18.0.12")

# The flood sender: sendmmsg in batches, so that the sender is not what limits the rate.
SENDER_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
int main(int argc, char** argv) {
    long count = atol(argv[1]);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in from = {.sin_family = AF_INET, .sin_port = htons(9001)};
    inet_pton(AF_INET, "%s", &from.sin_addr);
    bind(fd, (struct sockaddr*)&from, sizeof from);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(9000)};
    inet_pton(AF_INET, "%s", &to.sin_addr);
    char payload[18];
    memset(payload, 'x', sizeof payload);
    struct iovec iov = {payload, sizeof payload};
    struct mmsghdr batch[64];
    for (int i = 0; i < 64; ++i) {
        memset(&batch[i], 0, sizeof batch[i]);
        batch[i].msg_hdr.msg_name = &to;
        batch[i].msg_hdr.msg_namelen = sizeof to;
        batch[i].msg_hdr.msg_iov = &iov;
        batch[i].msg_hdr.msg_iovlen = 1;
    }
    while (count > 0) {
        int n = sendmmsg(fd, batch, count < 64 ? (unsigned)count : 64u, 0);
        if (n < 0) {
            if (errno == ENOBUFS || errno == EAGAIN) {
                struct timespec pause = {0, 100000};
                nanosleep(&pause, 0);
                continue;
            }
            return 1;
        }
        count -= n;
    }
    return 0;
}
""" % (PEER, APP)

SINK = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("%s", 9000))
print("ready", flush=True)
while True:
    s.recv(2048)
""" % APP

TCP_SERVER = r"""
import socket
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("%s", 9100))
srv.listen(1)
print("ready", flush=True)
c, _ = srv.accept()
total = 0
while True:
    b = c.recv(1 << 20)
    if not b:
        break
    total += len(b)
print(total, flush=True)
""" % APP

TCP_CLIENT = r"""
import socket, sys
megabytes = int(sys.argv[1])
c = socket.create_connection(("%s", 9100))
chunk = b"y" * (1 << 20)
for _ in range(megabytes):
    c.sendall(chunk)
c.close()
""" % APP


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def ns(name, argv):
    return ["ip", "netns", "exec", name] + list(argv)


def cpu_seconds(pid):
    """Time on a CPU of a process and all its threads, in seconds, from the scheduler's
    nanosecond counters (/proc/PID/task/*/schedstat; clock ticks are too coarse here)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def build(build_dir):
    run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DRATEWICK_BUILD_TESTS=OFF"])
    subprocess.run(["cmake", "--build", build_dir, "--target", "ratewick", "ratewick-capture",
                    "make_profiles"], check=True)


def find(build_dir, name):
    for directory, _, files in os.walk(build_dir):
        if name in files and os.access(os.path.join(directory, name), os.X_OK):
            return os.path.join(directory, name)
    raise SystemExit("no %s under %s" % (name, build_dir))


class Pair:
    def __init__(self):
        self.app = "rwbench-%d-app" % os.getpid()
        self.peer = "rwbench-%d-peer" % os.getpid()

    def __enter__(self):
        for name in (self.app, self.peer):
            run(["ip", "netns", "add", name])
            run(ns(name, ["ip", "link", "set", "lo", "up"]))
            run(ns(name, ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"]))
            run(ns(name, ["sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"]))
        run(["ip", "link", "add", "rw-app", "netns", self.app, "type", "veth", "peer", "name",
             "rw-peer", "netns", self.peer])
        run(ns(self.app, ["ip", "addr", "add", APP + "/24", "dev", "rw-app"]))
        for extra in EXTRA:
            run(ns(self.app, ["ip", "addr", "add", extra + "/32", "dev", "rw-app"]))
        run(ns(self.peer, ["ip", "addr", "add", PEER + "/24", "dev", "rw-peer"]))
        for name, dev in ((self.app, "rw-app"), (self.peer, "rw-peer")):
            run(ns(name, ["ip", "link", "set", dev, "up"]))
            subprocess.run(ns(name, ["ethtool", "-K", dev, "gro", "on", "gso", "on", "tso",
                                     "on"]), capture_output=True)
        time.sleep(1)
        return self

    def __exit__(self, *exc):
        for name in (self.app, self.peer):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def phase(name, capturers, drive, count, idle):
    """Runs `drive`, then `count()` gives (wire datagrams, MB) of the phase. `idle`: each
    capturer's CPU seconds per second with no traffic, subtracted for the "above idle" figures
    (what the traffic itself costs, without the program's own clock: Ratewick's one-second
    rate pass and repaint)."""
    before = {k: sum(cpu_seconds(p) for p in pids) for k, pids in capturers.items()}
    split_before = [cpu_seconds(p) for p in capturers["ratewick"]]
    started = time.monotonic()
    drive()
    time.sleep(1.0)  # the last ring blocks time out and are read
    elapsed = time.monotonic() - started
    after = {k: sum(cpu_seconds(p) for p in pids) for k, pids in capturers.items()}
    datagrams, megabytes = count()
    used = {k: after[k] - before[k] for k in capturers}
    above = {k: max(0.0, used[k] - idle[k] * elapsed) for k in capturers}
    print("\n%s: %d wire datagrams, %.1f MB in %.1f s" % (name, datagrams, megabytes, elapsed))
    print("  %-9s %10s %14s %10s %22s" % ("", "CPU s", "us/datagram", "us/MB",
                                          "above idle: us/dgram, us/MB"))
    for k in capturers:
        print("  %-9s %10.3f %14.3f %10.2f %12.3f %9.2f" % (
            k, used[k], 1e6 * used[k] / datagrams, 1e6 * used[k] / megabytes,
            1e6 * above[k] / datagrams, 1e6 * above[k] / megabytes))
    split = [cpu_seconds(p) - b for p, b in zip(capturers["ratewick"], split_before)]
    print("  (Ratewick's windows' process and capture process: %.3f + %.3f s)" % tuple(split))
    for k in ("tcpdump", "iftop"):
        if used[k] > 0 and above[k] > 0:
            print("  Ratewick / %s: %.2f (above idle: %.2f)"
                  % (k, used["ratewick"] / used[k], above["ratewick"] / above[k]))
    return used


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--datagrams", type=int, default=1000000)
    parser.add_argument("--megabytes", type=int, default=2000)
    parser.add_argument("--profiles", type=int, default=20)
    parser.add_argument("--window", choices=("shown", "tray"), default="shown")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("compare-capture.py needs root (network namespaces, packet sockets)")
    for tool in ("tcpdump", "iftop", "ethtool", "cc"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is missing (apt-get install %s)" % (tool, tool))
    if not args.no_build:
        build(args.build_dir)
    args.build_dir = os.path.abspath(args.build_dir)
    ratewick = find(args.build_dir, "ratewick")
    make_profiles = find(args.build_dir, "make_profiles")

    work = tempfile.mkdtemp(prefix="ratewick-bench-")
    os.makedirs(os.path.join(work, "profiles"))
    run([make_profiles, os.path.join(work, "profiles"), str(args.profiles)])
    # Every profile bound to one of the three addresses, so each one is tested on every packet.
    addresses = (APP,) + EXTRA
    for index, name in enumerate(sorted(os.listdir(os.path.join(work, "profiles")))):
        path = os.path.join(work, "profiles", name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(re.sub(r"<ip>[^<]*</ip>", "<ip>%s</ip>" % addresses[index % 3], text))
    down_before = downloaded(os.path.join(work, "profiles", "Default.xml"))
    processes = []
    try:
        with Pair() as pair:
            env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": work,
                   "QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": work}
            log = open(os.path.join(work, "ratewick.log"), "w")
            argv = [ratewick] + (["--tray"] if args.window == "tray" else [])
            print("Ratewick's window: %s" % args.window)
            program = subprocess.Popen(ns(pair.app, argv), cwd=work, env=env,
                                       stdout=log, stderr=log)
            processes.append(program)
            time.sleep(3)
            helper = children(program.pid)
            if len(helper) != 1:
                raise SystemExit("the capture process did not start:\n" +
                                 open(log.name).read())
            pids = [program.pid] + helper
            print("Ratewick resident memory, %d profiles, 3 addresses: windows %.1f MB + "
                  "capture %.1f MB = %.1f MB" % (args.profiles, rss_kib(pids[0]) / 1024, rss_kib(pids[1]) / 1024,
                                                 sum(rss_kib(p) for p in pids) / 1024))
            dump_err = open(os.path.join(work, "tcpdump.log"), "w")
            tcpdump = subprocess.Popen(ns(pair.app, ["tcpdump", "-i", "rw-app", "-w",
                                                     "/dev/null"]),
                                       stdout=dump_err, stderr=dump_err)
            iftop = subprocess.Popen(ns(pair.app, ["iftop", "-t", "-n", "-N", "-P", "-B", "-i",
                                                   "rw-app", "-s", "100000"]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes += [tcpdump, iftop]
            time.sleep(2)
            capturers = {"ratewick": pids, "tcpdump": [tcpdump.pid], "iftop": [iftop.pid]}

            idle_before = {k: sum(cpu_seconds(p) for p in v) for k, v in capturers.items()}
            time.sleep(5)
            idle = {k: (sum(cpu_seconds(p) for p in v) - idle_before[k]) / 5
                    for k, v in capturers.items()}
            print("idle, CPU ms per second: " + ", ".join("%s %.2f" % (k, 1e3 * v)
                                                          for k, v in idle.items()))

            sink = subprocess.Popen(ns(pair.app, [sys.executable, "-c", SINK]),
                                    stdout=subprocess.PIPE, text=True)
            processes.append(sink)
            sink.stdout.readline()
            sender = os.path.join(work, "flood")
            with open(sender + ".c", "w") as f:
                f.write(SENDER_C)
            run(["cc", "-O2", "-o", sender, sender + ".c"])
            udp_bytes = 46 * args.datagrams
            phase("UDP flood (46-byte datagrams)", capturers,
                  lambda: subprocess.run(ns(pair.peer, [sender, str(args.datagrams)]),
                                         check=True),
                  lambda: (args.datagrams, udp_bytes / 1e6), idle)

            server = subprocess.Popen(ns(pair.app, [sys.executable, "-c", TCP_SERVER]),
                                      stdout=subprocess.PIPE, text=True)
            processes.append(server)
            server.stdout.readline()
            segments = tcp_out_segments(pair.peer) + tcp_out_segments(pair.app)
            phase("bulk TCP (offloads on)", capturers,
                  lambda: subprocess.run(ns(pair.peer, [sys.executable, "-c", TCP_CLIENT,
                                                        str(args.megabytes)]), check=True),
                  lambda: (tcp_out_segments(pair.peer) + tcp_out_segments(pair.app) - segments,
                           args.megabytes * 1.048576), idle)
            server.wait(timeout=60)

            program.send_signal(signal.SIGTERM)
            program.wait(timeout=30)
            tcpdump.send_signal(signal.SIGTERM)
            tcpdump.wait(timeout=10)
            iftop.kill()
            dump_err.close()
            log.close()
            print("\nlosses:")
            drops = re.findall(r"(\d+) packets dropped by kernel", open(dump_err.name).read())
            print("  tcpdump: %s packets dropped by the kernel" % (drops[0] if drops else "?"))
            helper_log = open(log.name).read()
            lost = re.findall(r"the kernel dropped (\d+) of (\d+) frames", helper_log)
            print("  ratewick: %s frames dropped by the kernel" % (lost[0][0] if lost else "0"))
            down = downloaded(os.path.join(work, "profiles", "Default.xml")) - down_before
            print("  ratewick: Default counted %.0f bytes down (the UDP flood alone is %d)"
                  % (down, udp_bytes))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


def downloaded(path):
    with open(path) as f:
        return sum(float(v) for v in re.findall(r"<down [^>]*>([^<]+)</down>", f.read()))


def tcp_out_segments(namespace):
    text = run(ns(namespace, ["cat", "/proc/net/snmp"])).stdout.splitlines()
    for header, values in zip(text, text[1:]):
        if header.startswith("Tcp:") and values.startswith("Tcp:"):
            fields = dict(zip(header.split()[1:], values.split()[1:]))
            return int(fields["OutSegs"])
    return 0


if __name__ == "__main__":
    main()
