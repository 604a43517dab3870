#!/usr/bin/env python3
"""What a stranger on the same network can take from a node: memory, a
legitimate peer's deliveries, and the log. One quorvel_node driver process
(tests/e2e) per node under a temporary directory, on 127.0.0.1; the
stranger is plain sockets here. Three scenarios:

  memory   One connection sends the largest payloads under 1,024 source
           GUIDs, ten each, to both queues (about 1.3 GB). Figures: the
           node's VmRSS before, at its peak, and after everything was
           popped.
  sources  A lists B and broadcasts 20 candidates a second; B pops every
           50 ms, as an optimiser would. A stranger sends B candidates under
           a fresh GUID each, as fast as it can. Figure: A's candidates a
           second that B pops, before and during the flood.
  log      3,000 connections each send a handshake-sized unit with a wrong
           magic. Figure: the most lines of that fault in one second of the
           log, and the lines the node wrote in all.

Run it where no other node can reach its ports, for instance:
  unshare --net sh -c 'ip link set lo up && bench/hostile_peers.py --node build/tests/e2e/quorvel_node'
Prints one table; no figure is asserted.
"""
import argparse
import collections
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from identity_attacks import Node, free_port, guid_bytes, handshake, read_exact, unit, wait_for  # noqa: E402


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def stranger(node, guid_k):
    sock = socket.create_connection(("127.0.0.1", node.port), timeout=20)
    sock.sendall(handshake(guid_bytes("{%08X-0000-4000-8000-0000000BAD00}" % guid_k)))
    read_exact(sock, 34)
    return sock


def values_unit(opcode, generation, values, source_k):
    payload = struct.pack("<QQ", generation, len(values)) + struct.pack("<%dd" % len(values), *values)
    payload += guid_bytes("{%08X-0000-4000-8000-00000000F100}" % source_k)
    return unit(opcode, payload)


def memory(args, root):
    node = Node(args.node, root, "memory", free_port(), [], level=1)
    node.up()
    try:
        before = rss_kb(node.proc.pid)
        sock = stranger(node, 1)
        values = [float(i) for i in range(8185)]
        peak = before
        for opcode in (3, 4):
            for source in range(1024):
                batch = b"".join(values_unit(opcode, g, values, 0x10000 + source) for g in range(10))
                sock.sendall(batch)
                if source % 64 == 0:
                    peak = max(peak, rss_kb(node.proc.pid))
        sock.sendall(unit(5, struct.pack("<IB", 9, 0)))
        read_exact(sock, 14, timeout=120)
        peak = max(peak, rss_kb(node.proc.pid))
        node.command("drain_cand", timeout=120)
        node.command("drain_best", timeout=120)
        time.sleep(0.5)
        after = rss_kb(node.proc.pid)
        sock.close()
        return [("memory: VmRSS before, MB", before / 1024.0), ("memory: VmRSS peak, MB", peak / 1024.0),
                ("memory: VmRSS after popping all, MB", after / 1024.0)]
    finally:
        node.down()


def sources(args, root):
    b = Node(args.node, root, "B", free_port(), [], level=1)
    b.up()
    a = Node(args.node, root, "A", free_port(), [b.port], level=1)
    a.up()
    try:
        wait_for(lambda: a.command("guid") and True, 5)
        time.sleep(1.0)  # A's session to B

        def phase(flood_seconds):

            generation = [0]
            flood = None
            if flood_seconds:
                flood = stranger(b, 2)
                flood.setblocking(False)
            t0 = time.monotonic()
            next_send = t0
            next_pop = t0
            k = 0
            pending = b""
            while time.monotonic() - t0 < args.seconds:
                now = time.monotonic()
                if now >= next_send:
                    generation[0] += 1
                    a.send("cand %d 1.5" % generation[0])
                    next_send += 1.0 / 20
                if now >= next_pop:
                    b.command("drain_cand", timeout=30)
                    next_pop = time.monotonic() + 0.05
                if flood is not None:
                    if not pending:
                        pending = b"".join(values_unit(3, 7, [2.5], 0x200000 + k + i) for i in range(256))
                        k += 256
                    try:
                        sent = flood.send(pending)
                        pending = pending[sent:]
                    except BlockingIOError:
                        pass
                else:
                    time.sleep(0.005)
            if flood is not None:
                flood.close()
            return k

        start = len(b.text())
        phase(False)
        mid = len(b.text())
        sent = phase(True)
        text = b.text()
        pattern = r"^@@ item cand .*" + re.escape(a.guid)
        before = len(re.findall(pattern, text[start:mid], re.M)) / args.seconds
        during = len(re.findall(pattern, text[mid:], re.M)) / args.seconds
        return [("sources: A's candidates popped by B before, /s", before),
                ("sources: the same during the flood, /s", during),
                ("sources: flood units sent, /s", sent / args.seconds)]
    finally:
        a.down()
        b.down()


def log_flood(args, root):
    node = Node(args.node, root, "log", free_port(), [], level=3)
    node.up()
    try:
        start = len(node.text())
        bad = bytearray(handshake(guid_bytes("{00000001-0000-4000-8000-0000000BAD00}")))
        bad[3] = 0x45
        t0 = time.monotonic()
        for k in range(3000):
            s = socket.create_connection(("127.0.0.1", node.port), timeout=20)
            s.sendall(bytes(bad))
            s.close()
        elapsed = time.monotonic() - t0
        time.sleep(2.5)  # the last suppressed counts
        text = node.text()[start:]
        kind = "Received a PDU with unknown header magic, terminating"
        per_second = collections.Counter(
            m.group(1) for m in re.finditer(r"^\[([^\]]*)\] ERROR : " + re.escape(kind) + "$", text, re.M))
        lines = sum(1 for line in text.splitlines() if not line.startswith("@@"))
        return [("log: connections a second", 3000 / elapsed),
                ("log: most fault lines in one second", max(per_second.values() or [0])),
                ("log: lines written in all", lines)]
    finally:
        node.down()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", required=True, help="the quorvel_node driver")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each sources phase")
    parser.add_argument("--only", choices=["memory", "sources", "log"], action="append")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="quorvel-hostile-bench-")
    rows = []
    try:
        for name, run in (("memory", memory), ("sources", sources), ("log", log_flood)):
            if not args.only or name in args.only:
                rows += run(args, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    width = max(len(r[0]) for r in rows)
    for label, value in rows:
        print("%-*s  %10.1f" % (width, label, value))


if __name__ == "__main__":
    main()
