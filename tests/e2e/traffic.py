"""Known IPv4 traffic between the two ends of the test's veth pair.

  traffic.py peer   runs in the peer namespace: UDP echo-like servers on 5001 and 5002 and TCP
                    servers on 8080 and 8081; prints "ready"; ends when its stdin closes.
  traffic.py app PEER_PID
                    runs in the program's namespace: drives every flow once and prints, as
                    JSON, the IPv4 bytes (headers included) of each flow in each direction.
  traffic.py app-from ADDRESS
                    the same for the UDP flow to port 5002 alone, sent from ADDRESS (a second
                    address of the program's side).
  traffic.py tcp PEER_PID PORT [SECONDS]
                    the TCP flow to the peer's PORT (8080 or 8081) alone, its request sent in
                    ten pieces over SECONDS.
  traffic.py listen PEER_PID PORT
                    listens on the program's side at PORT, prints "listening", takes one
                    connection whose far end sends until it closes, and prints that flow.

UDP bytes follow from the datagrams sent (20-byte IPv4 + 8-byte UDP header each). TCP bytes
follow from each sender's segment counters (OutSegs of this namespace for the upload, of the
peer's namespace, read through /proc/PEER_PID/net/snmp, for the download): with timestamps,
SACK and window scaling off (the sandbox sets that), every segment carries 40 header bytes, and
SYN and SYN-ACK 4 more for the MSS option. A sender counts wire segments (an offloaded
super-packet as the segments it stands for); a receiver's InSegs counts a super-packet as one,
so it is not used. Flows run one after another and the counters are read between them.
"""

import json
import random
import socket
import sys
import threading
import time

APP = "198.18.0.1"
PEER = "198.18.0.2"
UDP_PORTS = (5001, 5002)
TCP_PORTS = (8080, 8081)
# Local ports on the program's side: never equal to a port a filtered profile looks for.
APP_UDP_PORT = {5001: 40001, 5002: 40002}
TCP_REQUEST = {8080: 12345, 8081: 2000}
TCP_REPLY = {8080: 300000, 8081: 5000}  # 300 kB: large enough for offloaded super-packets


def reply_size(request_size):
    """The peer answers each UDP datagram with one of this size; an empty one with an empty
    one (a 28-byte datagram, which no profile counts)."""
    return 0 if request_size == 0 else (request_size * 7 + 13) % 1400 + 1


def udp_request_sizes(port):
    rng = random.Random(port)
    sizes = [rng.randint(1, 1400) for _ in range(20)] + [1, 1472]
    if port == 5002:
        sizes.append(0)
    return sizes


# ---- peer -------------------------------------------------------------------------------

def serve_udp(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((PEER, port))
    while True:
        data, address = sock.recvfrom(65535)
        sock.sendto(b"r" * reply_size(len(data)), address)


def serve_tcp(server, port):
    while True:
        conn, _ = server.accept()
        with conn:
            while conn.recv(65536):
                pass
            conn.sendall(b"d" * TCP_REPLY[port])


def peer():
    servers = []
    for port in TCP_PORTS:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((PEER, port))
        server.listen(4)
        servers.append((server, port))
    for port in UDP_PORTS:
        threading.Thread(target=serve_udp, args=(port,), daemon=True).start()
    for server, port in servers:
        threading.Thread(target=serve_tcp, args=(server, port), daemon=True).start()
    time.sleep(0.2)
    print("ready", flush=True)
    sys.stdin.read()


# ---- app --------------------------------------------------------------------------------

PEER_PID = 0


def read_counters():
    """{(side, table, field): value} from the SNMP counters of this namespace ("app") and of
    the peer's ("peer")."""
    counters = {}
    for side, path in (("app", "/proc/self/net/snmp"), ("peer", "/proc/%d/net/snmp" % PEER_PID)):
        with open(path) as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[0::2], lines[1::2]):
            table = names.split(":")[0]
            for name, value in zip(names.split()[1:], values.split()[1:]):
                counters[(side, table, name)] = int(value)
    return counters


def settled_counters():
    """Counters once no segment has moved for 600 ms (covers delayed ACKs of up to 200 ms)."""
    last = read_counters()
    stable_since = time.monotonic()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = read_counters()
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= 0.6:
            return now
    raise RuntimeError("the TCP counters did not settle")


def delta(before, after, table, name, side="app"):
    return after[(side, table, name)] - before[(side, table, name)]


def udp_flow(port, source=APP):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source, APP_UDP_PORT[port]))
    sock.settimeout(5)
    down = up = 0
    for size in udp_request_sizes(port):
        sock.sendto(b"u" * size, (PEER, port))
        data, _ = sock.recvfrom(65535)
        if len(data) != reply_size(size):
            raise RuntimeError("unexpected UDP reply of %d bytes" % len(data))
        # A datagram of 28 bytes or fewer is counted by no profile, not even Default.
        up += 28 + size if size > 0 else 0
        down += 28 + len(data) if data else 0
    sock.close()
    return {"down": down, "up": up}


def tcp_flow(port, seconds=0.0):
    """`seconds`: how long the request takes to send, in ten pieces (0: at once)."""
    before = settled_counters()
    with socket.create_connection((PEER, port), timeout=10,
                                  source_address=(APP, 0)) as sock:
        if seconds > 0:
            piece = TCP_REQUEST[port] // 10
            for i in range(10):
                sock.sendall(b"t" * (piece if i < 9 else TCP_REQUEST[port] - 9 * piece))
                time.sleep(seconds / 10)
        else:
            sock.sendall(b"t" * TCP_REQUEST[port])
        sock.shutdown(socket.SHUT_WR)
        received = 0
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += len(chunk)
    if received != TCP_REPLY[port]:
        raise RuntimeError("received %d of %d bytes" % (received, TCP_REPLY[port]))
    after = settled_counters()
    for side in ("app", "peer"):
        for name in ("RetransSegs", "OutRsts", "InErrs", "AttemptFails"):
            if delta(before, after, "Tcp", name, side):
                raise RuntimeError("TCP %s moved: the byte count would be unknown" % name)
    segments_in = delta(before, after, "Tcp", "OutSegs", "peer")
    segments_out = delta(before, after, "Tcp", "OutSegs", "app")
    return {"down": 40 * segments_in + 4 + TCP_REPLY[port],
            "up": 40 * segments_out + 4 + TCP_REQUEST[port],
            "segments_in": segments_in, "segments_out": segments_out}


def app():
    start = read_counters()
    flows = {}
    for port in UDP_PORTS:
        flows["udp%d" % port] = udp_flow(port)
    for port in TCP_PORTS:
        flows["tcp%d" % port] = tcp_flow(port)
    end = read_counters()
    # Nothing but these flows may cross the link: no ICMP (a closed port, say) either.
    icmp = delta(start, end, "Icmp", "InMsgs") + delta(start, end, "Icmp", "OutMsgs")
    if icmp:
        raise RuntimeError("%d ICMP messages crossed the link" % icmp)
    print(json.dumps(flows), flush=True)


def app_from(source):
    print(json.dumps({"udp5002": udp_flow(5002, source)}), flush=True)


def listened_flow(port):
    """One connection from the peer to a socket listening here, as tcp_flow counts a flow
    made from here: the far end's SYN and this end's SYN-ACK carry the MSS option."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((APP, port))
    server.listen(1)
    before = settled_counters()
    print("listening", flush=True)
    conn, _ = server.accept()
    received = 0
    with conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += len(chunk)
    server.close()
    after = settled_counters()
    for side in ("app", "peer"):
        for name in ("RetransSegs", "OutRsts", "InErrs", "AttemptFails"):
            if delta(before, after, "Tcp", name, side):
                raise RuntimeError("TCP %s moved: the byte count would be unknown" % name)
    return {"down": 40 * delta(before, after, "Tcp", "OutSegs", "peer") + 4 + received,
            "up": 40 * delta(before, after, "Tcp", "OutSegs", "app") + 4}


if __name__ == "__main__":
    if sys.argv[1] == "app-from":
        app_from(sys.argv[2])
        sys.exit(0)
    if sys.argv[1] in ("tcp", "listen"):
        PEER_PID = int(sys.argv[2])
        if sys.argv[1] == "tcp":
            flow = tcp_flow(int(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 0.0)
        else:
            flow = listened_flow(int(sys.argv[3]))
        print(json.dumps(flow), flush=True)
        sys.exit(0)
    if sys.argv[1] == "app":
        PEER_PID = int(sys.argv[2])
    {"peer": peer, "app": app}[sys.argv[1]]()
