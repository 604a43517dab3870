#!/usr/bin/env python3
"""Figures of a node under peers that misbehave, measured with raw sockets.

  ka  worst keepalive round trip of a control client while 3 clients send
      keepalive requests and never read the replies (small receive buffer)
  bc  duration of a broadcast of 8185 values with k stalled peers (they
      answered the handshake, then stopped reading) and 2 healthy ones,
      for k = 1, 3 and 8; and whether the healthy peers got every unit
  rc  connections per second, and the node's CPU time, against a peer that
      answers the handshake and closes at once (and, for comparison, one
      that closes before the handshake)

Usage: bench/stall_probe.py --node build/tests/e2e/quorvel_node [--only ka,bc,rc]
       [--json out.json]

Drives the end-to-end driver program (quorvel_node) over its standard input;
each node runs in a temporary directory of its own on 127.0.0.1. Run it in a
network namespace of its own (unshare --net) when other tests run beside it.
Nothing here asserts a figure.
"""
import argparse
import json
import os
import queue
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from free_ports import free_ports  # noqa: E402

MAGIC = 0x4449454D
MAX_VALUES = 8185


def guid_bytes(k):
    return struct.pack("<IHHQ", 0x7AB00000 + k, 0, 0x4000, 8) + bytes([0x80, 0, 0, 0, 0, 0, 0x51, 0xA1])


def unit(opcode, payload):
    return struct.pack("<IIB", MAGIC, len(payload), opcode) + payload


def handshake(k):
    return unit(1, struct.pack("<H", 1) + guid_bytes(k))


def reply_ok(k):
    return unit(2, b"\x00" + guid_bytes(k))


def keepalive(seq, is_reply=False):
    return unit(5, struct.pack("<IB", seq, 1 if is_reply else 0))


def read_exact(sock, n, timeout):
    deadline = time.monotonic() + timeout
    out = b""
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(n - len(out))
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        out += chunk
    return out


def read_unit(sock, timeout=20.0):
    header = read_exact(sock, 9, timeout)
    if header is None:
        return None
    magic, size, opcode = struct.unpack("<IIB", header)
    if magic != MAGIC:
        return None
    payload = read_exact(sock, size, timeout) if size else b""
    if payload is None:
        return None
    return opcode, payload


class Node:
    """One quorvel_node process with its settings in a directory of its own."""

    def __init__(self, driver, peers, level=0):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-stall-")
        (self.port,) = free_ports(1)
        with open(os.path.join(self.dir.name, "quorvel.ini"), "w") as f:
            f.write("[general]\nnode-file=nodes.txt\n[network]\nbind-address=127.0.0.1\n"
                    "bind-port=%d\n" % self.port)
        with open(os.path.join(self.dir.name, "nodes.txt"), "w") as f:
            for p in peers:
                f.write("127.0.0.1:%d\n" % p)
        self.proc = subprocess.Popen([driver], cwd=self.dir.name, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
        self.answers = queue.Queue()
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.command("init %d" % level)
        self.command("start")

    def _read(self):
        buffered = b""
        while True:
            chunk = self.proc.stdout.read(65536)
            if not chunk:
                return
            buffered += chunk
            *complete, buffered = buffered.split(b"\n")
            for raw in complete:
                line = raw.decode(errors="replace")
                if line.startswith("@@ "):
                    self.answers.put(line[3:])
                else:
                    with self.lock:
                        self.lines.append(line)

    def count(self, text):
        with self.lock:
            return sum(1 for line in self.lines if text in line)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())

    def answer(self, timeout=300.0):
        return self.answers.get(timeout=timeout)

    def command(self, line, timeout=300.0):
        self.send(line)
        return self.answer(timeout)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        try:
            self.send("quit")
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()


def connect(port, rcvbuf=0):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def shake_hands(sock, k):
    sock.sendall(handshake(k))
    got = read_unit(sock)
    return got is not None and got[0] == 2 and got[1][:1] == b"\x00"


def keepalive_rtt(sock, seq, timeout=120.0):
    start = time.monotonic()
    sock.sendall(keepalive(seq))
    while True:
        got = read_unit(sock, timeout)
        if got is None:
            return None
        if got[0] == 5 and len(got[1]) == 5 and got[1][4] == 1:
            return time.monotonic() - start


def probe_keepalive(driver, seconds=20.0, hogs=3):
    node = Node(driver, [])
    control = connect(node.port)
    assert shake_hands(control, 0xC0)
    clients = []
    for i in range(hogs):
        s = connect(node.port, rcvbuf=2048)
        assert shake_hands(s, 0x100 + i)
        s.setblocking(False)
        clients.append(s)
    burst = b"".join(keepalive(k) for k in range(1, 1001))
    stop = threading.Event()

    def flood():
        at = [0] * len(clients)
        while not stop.is_set():
            for i, s in enumerate(clients):
                try:
                    n = s.send(burst[at[i]:])
                    at[i] = (at[i] + n) % len(burst)
                except (BlockingIOError, OSError):
                    pass
            time.sleep(0.001)

    flooder = threading.Thread(target=flood)
    flooder.start()
    rtts = []
    start = time.monotonic()
    seq = 0
    while time.monotonic() - start < seconds:
        seq += 1
        rtt = keepalive_rtt(control, seq)
        if rtt is None:
            rtts.append(float("inf"))
            break
        rtts.append(rtt)
        time.sleep(0.05)
    stop.set()
    flooder.join()
    for s in clients + [control]:
        s.close()
    node.close()
    rtts.sort()
    stalls = [round(r * 1000) for r in rtts if r > 1.0]
    return {"requests": len(rtts), "worst_ms": round(rtts[-1] * 1000, 1),
            "median_ms": round(rtts[len(rtts) // 2] * 1000, 2), "stalls_over_1s_ms": stalls[-5:]}


def probe_broadcast(driver, stalled, healthy=2, limit_s=240.0):
    stalled_listeners = []
    for _ in range(stalled):
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        ls.bind(("127.0.0.1", 0))
        ls.listen(16)
        stalled_listeners.append(ls)
    healthy_listeners = []
    for _ in range(healthy):
        ls = socket.socket()
        ls.bind(("127.0.0.1", 0))
        ls.listen(16)
        healthy_listeners.append(ls)
    listeners = stalled_listeners + healthy_listeners
    node = Node(driver, [ls.getsockname()[1] for ls in listeners], level=4)
    links = []
    for i, ls in enumerate(listeners):
        ls.settimeout(20)
        conn, _ = ls.accept()
        conn.setblocking(True)
        got = read_unit(conn)
        assert got and got[0] == 1
        conn.sendall(reply_ok(i + 1))
        links.append(conn)
    deadline = time.monotonic() + 20
    while node.count("Handshake complete with") < len(listeners) and time.monotonic() < deadline:
        time.sleep(0.02)
    received = [[] for _ in range(healthy)]
    stop = threading.Event()

    def read_healthy(i, sock):
        while not stop.is_set():
            got = read_unit(sock, 0.2)
            if got and got[0] == 3:
                received[i].append(struct.unpack("<Q", got[1][:8])[0])

    readers = [threading.Thread(target=read_healthy, args=(i, links[stalled + i]))
               for i in range(healthy)]
    for r in readers:
        r.start()
    durations = []
    generation = 0
    start = time.monotonic()
    ports = [ls.getsockname()[1] for ls in stalled_listeners]

    def all_ended():
        return all(node.count("Unable to send payload to target node 127.0.0.1 %d " % p) for p in ports)

    while not all_ended() and time.monotonic() - start < limit_s and generation < 1000:
        generation += 1
        t0 = time.monotonic()
        node.command("cand_n %d %d" % (generation, MAX_VALUES), timeout=600)
        durations.append(time.monotonic() - t0)
    time.sleep(1.0)
    stop.set()
    for r in readers:
        r.join()
    expected = list(range(1, generation + 1))
    complete = all(r == expected for r in received)
    ended = all_ended()
    node.close()
    for s in links + listeners:
        s.close()
    return {"stalled": stalled, "broadcasts": generation, "longest_s": round(max(durations), 2),
            "total_s": round(sum(durations), 2), "all_stalled_ended": ended,
            "healthy_received_every_unit": complete}


def probe_reconnect(driver, seconds=5.0, reply_first=True):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(128)
    node = Node(driver, [ls.getsockname()[1]])
    cpu0 = node.cpu_seconds()
    count = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        ready, _, _ = select.select([ls], [], [], 0.1)
        if not ready:
            continue
        conn, _ = ls.accept()
        count += 1
        if reply_first:
            got = read_unit(conn, 2.0)
            if got:
                try:
                    conn.sendall(reply_ok(1))
                except OSError:
                    pass
        conn.close()
    elapsed = time.monotonic() - start
    cpu = node.cpu_seconds() - cpu0
    node.close()
    ls.close()
    return {"connections": count, "per_second": round(count / elapsed, 1),
            "node_cpu_s": round(cpu, 2), "seconds": round(elapsed, 1)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", required=True, help="path of the quorvel_node driver")
    parser.add_argument("--only", default="ka,bc,rc")
    parser.add_argument("--stalled", default="1,3,8")
    parser.add_argument("--json")
    args = parser.parse_args()
    only = set(args.only.split(","))
    results = {}
    if "ka" in only:
        results["keepalive_under_3_non_reading_clients"] = probe_keepalive(args.node)
        print("ka", results["keepalive_under_3_non_reading_clients"], flush=True)
    if "bc" in only:
        results["broadcast_with_stalled_peers"] = []
        for k in [int(x) for x in args.stalled.split(",")]:
            r = probe_broadcast(args.node, k)
            results["broadcast_with_stalled_peers"].append(r)
            print("bc", r, flush=True)
    if "rc" in only:
        results["reply_then_close"] = probe_reconnect(args.node, reply_first=True)
        print("rc reply-then-close", results["reply_then_close"], flush=True)
        results["close_before_handshake"] = probe_reconnect(args.node, reply_first=False)
        print("rc close-before-handshake", results["close_before_handshake"], flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
