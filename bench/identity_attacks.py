#!/usr/bin/env python3
"""A legitimate peer's delivery rate while a stranger or a hostile listed
node lies about its identity, against the same rate without the attack.

Every node is a quorvel_node driver process (tests/e2e) in a directory of
its own under a temporary directory, on 127.0.0.1; the attackers are plain
sockets here. Three scenarios, each in three phases of --seconds (before the
attack, during it, after the attacker has left):

  takeover   A lists B and broadcasts 20 candidates a second. A stranger
             learns A's GUID from A's own handshake reply, shakes hands with
             B, then sends B a second handshake claiming A's GUID.
             Figure: candidates a second that B receives from A; A's
             reconnects and CPU share.
  claim      B lists A and H (a socket here; listed first, then last) and
             broadcasts 20 candidates a second. H answers B's handshake
             with A's GUID, then leaves.
             Figure: candidates a second that A receives from B.
  zero-reply B lists X (a socket that never answers) and C (not started).
             A stranger sends B a handshake reply with the all-zero GUID on
             an inbound connection; then C starts. Figure: whether B links to
             C, and the candidates a second that C receives from B.

Run it where no other node can reach its ports, for instance:
  unshare --net sh -c 'ip link set lo up && bench/identity_attacks.py --node build/tests/e2e/quorvel_node'
Prints one table; no figure is asserted.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

MAGIC = 0x4449454D
ZERO_GUID = b"\0" * 4 + b"\0" * 2 + b"\0" * 2 + struct.pack("<Q", 8) + b"\0" * 8
RATE = 20.0  # candidates a second from the broadcasting node


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def guid_bytes(text):
    t = text.strip("{}").replace("-", "")
    return (struct.pack("<IHH", int(t[0:8], 16), int(t[8:12], 16), int(t[12:16], 16)) +
            struct.pack("<Q", 8) + bytes.fromhex(t[16:32]))


def guid_text(b):
    d1, d2, d3 = struct.unpack("<IHH", b[:8])
    tail = b[16:24].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, tail[:4], tail[4:])


def unit(opcode, payload):
    return struct.pack("<IIB", MAGIC, len(payload), opcode) + payload


def handshake(guid_raw):
    return unit(1, struct.pack("<H", 1) + guid_raw)


def reply(guid_raw):
    return unit(2, b"\0" + guid_raw)


def listened_link(listener, timeout=20.0):
    """The node's connection to a listed node played here, once the node
    has sent its handshake request (it now waits for the reply)."""
    listener.settimeout(timeout)
    link, _ = listener.accept()
    read_exact(link, 35)
    return link


def listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(4)
    return sock, sock.getsockname()[1]


def read_exact(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Node:
    def __init__(self, driver, root, name, port, peers, level=3):
        self.name, self.port = name, port
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "quorvel.ini"), "w") as ini:
            ini.write("[general]\nnode-file=nodes.txt\n[network]\nbind-address=127.0.0.1\n"
                      "bind-port=%d\n" % port)
        with open(os.path.join(self.dir, "nodes.txt"), "w") as nodes:
            nodes.writelines("127.0.0.1:%d\n" % p for p in peers)
        self.log_path = os.path.join(self.dir, "node.log")
        self.level = level
        self.proc = None
        self.guid = None
        self.driver = os.path.abspath(driver)
        self.log = None

    def up(self):
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.driver], cwd=self.dir, stdin=subprocess.PIPE,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.command("init %d" % self.level)
        self.command("start")
        self.guid = self.command("guid").split()[1]

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def command(self, line, timeout=20.0):
        name = line.split()[0]
        start = len(self.text())
        self.send(line)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for l in self.text()[start:].splitlines():
                if l.startswith("@@ " + name + " "):
                    return l[len(name) + 4:]
            time.sleep(0.01)
        raise RuntimeError("%s: no answer to %s" % (self.name, line))

    def count(self, pattern, start=0):
        return len(re.findall(pattern, self.text()[start:], re.M))

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def down(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.send("exit")
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        if self.log:
            self.log.close()


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class Phases:
    """Broadcasts from `sender` at RATE while counting what `receiver` logs
    from the sender's GUID, phase by phase."""

    def __init__(self, sender, receiver, seconds):
        self.sender, self.receiver, self.seconds = sender, receiver, seconds
        self.generation = 0
        self.pattern = r"Received a valid candidate of length 1 generation \d+ from source GUID " + \
            re.escape(sender.guid) + "$"

    def run(self):
        start = len(self.receiver.text())
        ticks = self.sender.cpu_ticks()
        t0 = time.monotonic()
        next_at = t0
        while time.monotonic() - t0 < self.seconds:
            self.generation += 1
            self.sender.send("cand %d 1.5" % self.generation)
            next_at += 1.0 / RATE
            time.sleep(max(0.0, next_at - time.monotonic()))
        time.sleep(0.2)  # the last units in flight
        elapsed = time.monotonic() - t0
        received = self.receiver.count(self.pattern, start)
        cpu = (self.sender.cpu_ticks() - ticks) / os.sysconf("SC_CLK_TCK") / elapsed
        return received / self.seconds, cpu, start


def takeover(args, root):
    pa, pb = free_port(), free_port()
    b = Node(args.node, root, "takeover-B", pb, [])
    a = Node(args.node, root, "takeover-A", pa, [pb])
    rows = []
    try:
        b.up()
        a.up()
        wait_for(lambda: a.count("Established connection to") > 0)
        time.sleep(0.5)
        phases = Phases(a, b, args.seconds)
        rate, cpu, _ = phases.run()
        rows.append(("takeover", "before", rate, cpu, 0))
        spy = socket.create_connection(("127.0.0.1", pa))
        spy.sendall(handshake(guid_bytes("{5EED0001-0000-4000-8000-00000000CAFE}")))
        learned = guid_text(read_exact(spy, 34)[10:34])
        stranger = socket.create_connection(("127.0.0.1", pb))
        stranger.sendall(handshake(guid_bytes("{5EED0002-0000-4000-8000-00000000CAFE}")))
        read_exact(stranger, 34)
        a_start = len(a.text())
        stranger.sendall(handshake(guid_bytes(learned)))
        rate, cpu, _ = phases.run()
        reconnects = a.count("INFO : Established connection to", a_start)
        rows.append(("takeover", "during", rate, cpu, reconnects))
        stranger.close()
        spy.close()
        a_start = len(a.text())
        rate, cpu, _ = phases.run()
        rows.append(("takeover", "after", rate, cpu, a.count("INFO : Established connection to", a_start)))
    finally:
        a.down()
        b.down()
    return rows


def claim(args, root, hostile_first):
    hostile, ph = listener()
    pa, pb = free_port(), free_port()
    tag = "claim-H-first" if hostile_first else "claim-H-last"
    a = Node(args.node, root, tag + "-A", pa, [])
    b = Node(args.node, root, tag + "-B", pb, [ph, pa] if hostile_first else [pa, ph], level=4)
    rows = []
    try:
        a.up()
        b.up()
        wait_for(lambda: b.count(r"Handshake complete with 127\.0\.0\.1 %d$" % pa) > 0)
        link = listened_link(hostile)
        phases = Phases(b, a, args.seconds)
        rate, cpu, _ = phases.run()
        rows.append((tag, "before", rate, cpu, 0))
        link.sendall(reply(guid_bytes(a.guid)))
        rate, cpu, _ = phases.run()
        rows.append((tag, "during", rate, cpu, 0))
        link.close()
        hostile.close()
        rate, cpu, _ = phases.run()
        rows.append((tag, "after", rate, cpu, 0))
    finally:
        b.down()
        a.down()
    return rows


def zero_reply(args, root, attack):
    silent, px = listener()
    pc, pb = free_port(), free_port()
    tag = "attack" if attack else "control"
    c = Node(args.node, root, "zero-C-" + tag, pc, [])
    b = Node(args.node, root, "zero-B-" + tag, pb, [px, pc], level=4)
    try:
        b.up()
        link = listened_link(silent)
        stranger = None
        if attack:
            stranger = socket.create_connection(("127.0.0.1", pb))
            stranger.sendall(reply(ZERO_GUID))
            time.sleep(0.5)
        c.up()
        linked = wait_for(lambda: b.count(r"Handshake complete with 127\.0\.0\.1 %d$" % pc) > 0, 5.0)
        rate, cpu, _ = Phases(b, c, args.seconds).run()
        if stranger:
            stranger.close()
        link.close()
        return [("zero-reply", "during" if attack else "control", rate, cpu, 1 if linked else 0)]
    finally:
        b.down()
        c.down()
        silent.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--node", required=True, help="path of the quorvel_node driver")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each phase (default 5)")
    parser.add_argument("--label", default="", help="text printed above the table")
    args = parser.parse_args()
    if not os.access(args.node, os.X_OK):
        print("identity_attacks: no driver at %s" % args.node, file=sys.stderr)
        return 2
    root = tempfile.mkdtemp(prefix="quorvel-identity-")
    try:
        rows = takeover(args, root) + claim(args, root, True) + claim(args, root, False) + zero_reply(args, root, False) + \
            zero_reply(args, root, True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if args.label:
        print(args.label)
    print("%-14s %-8s %12s %10s %s" % ("scenario", "phase", "delivered/s", "sender CPU", "extra"))
    for scenario, phase, rate, cpu, extra in rows:
        note = {"takeover": "A reconnects: %d", "zero-reply": "B linked to C: %d"}.get(scenario, "")
        print("%-14s %-8s %12.1f %9.0f%% %s" % (scenario, phase, rate, cpu * 100,
                                                 note % extra if "%d" in note else note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
