#!/usr/bin/env python3
"""What hostile or merely finished peers make a node hold.

Drives one node process (the end-to-end driver tests/e2e/quorvel_node of a
build tree) with raw peers on 127.0.0.1 and prints one line per figure:
descriptors and memory after many finished peers, memory after many distinct
sources, the cost of a pop, survival under an address-space limit, how long
silent connections are kept, CPU while descriptors are exhausted, whether a
failed restart recovers, how many outbound sessions a node list can ask for,
whether a node talks to itself, and how a node serves a storm of
simultaneous handshaking connections and then holds them all.

Nothing here asserts: the tests (tests/e2e/bounds_test.cpp) check the bounds;
this measures the figures, e.g. once on a build of an older tree and once on
the current one. Run it where no other test can reach its ports:

    tests/support/isolated python3 bench/bounds.py --build build [--only a,b]
    tests/support/isolated python3 bench/bounds.py --build /tmp/old/build --json old.json

Standard library only; Linux only (it reads /proc and sets prlimit).
"""
import argparse
import json
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

MAGIC = 0x4449454D
OP_HANDSHAKE, OP_REPLY, OP_CANDIDATE, OP_BEST, OP_KEEPALIVE, OP_FINALIZE = 1, 2, 3, 4, 5, 6
TICKS = os.sysconf("SC_CLK_TCK")


# ---- wire ----------------------------------------------------------------

def guid_bytes(n, tag=0xCAFE):
    """24 wire bytes of a GUID that is distinct for every n."""
    return struct.pack("<IHHQ", 0x5EED0000 + (n & 0xFFFF), (n >> 16) & 0xFFFF, tag, 8) + \
        struct.pack(">Q", 0x8000000000000000 | n)


def guid_text_from_wire(wire):
    d1, d2, d3, _count = struct.unpack("<IHHQ", wire[:16])
    tail = wire[16:24].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, tail[:4], tail[4:])


def unit(opcode, payload):
    return struct.pack("<IIB", MAGIC, len(payload), opcode) + payload


def handshake(n, version=1):
    return unit(OP_HANDSHAKE, struct.pack("<H", version) + guid_bytes(n, 0xF00D))


def candidate(n, values, generation=1, opcode=OP_CANDIDATE):
    return unit(opcode, struct.pack("<QQ", generation, len(values)) +
                struct.pack("<%dd" % len(values), *values) + guid_bytes(n))


def keepalive(sequence, reply=False):
    return unit(OP_KEEPALIVE, struct.pack("<IB", sequence, 1 if reply else 0))


FINALIZE = unit(OP_FINALIZE, b"\x01")


def recv_exact(sock, count, timeout):
    sock.settimeout(timeout)
    data = b""
    try:
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def connect(port, timeout=5.0):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def shake_hands(sock, n, timeout=5.0):
    """True when the node answered the handshake with an OK reply."""
    try:
        sock.sendall(handshake(n))
    except OSError:
        return False
    reply = recv_exact(sock, 9 + 1 + 24, timeout)
    return len(reply) == 34 and reply[9] == 0


def sync(sock, sequence=77, timeout=120.0):
    """A keepalive round trip: every unit sent before it has been handled.
    Returns the round trip in seconds, or None."""
    begin = time.monotonic()
    sock.sendall(keepalive(sequence))
    answer = recv_exact(sock, 14, timeout)
    return time.monotonic() - begin if answer == keepalive(sequence, True) else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the node process ----------------------------------------------------

class Node:
    def __init__(self, driver, port=None, peers=(), level=2, extra_ini="", nodes_text=None):
        self.dir = tempfile.mkdtemp(prefix="quorvel-bounds-")
        self.port = port or free_port()
        with open(os.path.join(self.dir, "quorvel.ini"), "w") as ini:
            ini.write("[general]\nnode-file=nodes.txt\n[network]\nbind-address=127.0.0.1\n"
                      "bind-port=%d\n%s" % (self.port, extra_ini))
        with open(os.path.join(self.dir, "nodes.txt"), "w") as nodes:
            nodes.write(nodes_text if nodes_text is not None else
                        "".join("127.0.0.1:%d\n" % p for p in peers))
        self.log_path = os.path.join(self.dir, "node.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([driver], cwd=self.dir, stdin=subprocess.PIPE,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        self.level = level

    def text(self, offset=0):
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")

    def offset(self):
        return os.path.getsize(self.log_path)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def command(self, line, timeout=60.0):
        """Returns (seconds, answer) for the final '@@ name ...' line."""
        name = line.split()[0]
        start = self.offset()
        begin = time.monotonic()
        self.send(line)
        return self.answer(name, start, timeout, begin)

    def answer(self, name, start, timeout, begin=None):
        begin = begin or time.monotonic()
        pattern = re.compile(r"^@@ %s(?: (.*))?$" % re.escape(name), re.M)
        while time.monotonic() - begin < timeout:
            m = pattern.search(self.text(start))
            if m:
                return time.monotonic() - begin, m.group(1) or ""
            if self.proc.poll() is not None:
                return time.monotonic() - begin, None
            time.sleep(0.002)
        return time.monotonic() - begin, None

    def up(self):
        assert self.command("init %d" % self.level)[1] == "0", self.text()
        assert self.command("start")[1] == "0", self.text()

    def usage(self):
        u = {"rss_kb": -1, "vm_kb": -1, "fds": -1, "threads": -1, "cpu_s": -1.0}
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key == "VmRSS":
                        u["rss_kb"] = int(value.split()[0])
                    elif key == "VmSize":
                        u["vm_kb"] = int(value.split()[0])
                    elif key == "Threads":
                        u["threads"] = int(value)
            u["fds"] = len(os.listdir("/proc/%d/fd" % self.pid))
            with open("/proc/%d/stat" % self.pid) as f:
                fields = f.read().rpartition(")")[2].split()
            u["cpu_s"] = (int(fields[11]) + int(fields[12])) / TICKS
        except (OSError, ValueError, IndexError):
            pass
        return u

    def close_wait(self):
        inodes = set()
        try:
            with open("/proc/%d/net/tcp" % self.pid) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "08":
                        inodes.add("socket:[%s]" % fields[9])
            return sum(1 for fd in os.listdir("/proc/%d/fd" % self.pid)
                       if os.readlink("/proc/%d/fd/%s" % (self.pid, fd)) in inodes)
        except OSError:
            return -1

    def limit(self, which, soft):
        _, hard = resource.prlimit(self.pid, which)
        if hard != resource.RLIM_INFINITY and soft != resource.RLIM_INFINITY:
            soft = min(soft, hard)
        resource.prlimit(self.pid, which, (soft, hard))

    def alive(self):
        return self.proc.poll() is None

    def death(self):
        code = self.proc.poll()
        if code is None:
            return ""
        return "killed by signal %d" % -code if code < 0 else "exited with %d" % code

    def stop(self):
        if self.alive():
            try:
                self.send("exit")
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- scenarios -------------------------------------------------------------

def finished_peers(driver, args):
    """Peers that shake hands, send a finalize unit and close, one after the other."""
    node = Node(driver)
    node.up()
    before = node.usage()
    served = 0
    for k in range(args.finished_peers):
        try:
            sock = connect(node.port, 3.0)
        except OSError:
            break
        ok = shake_hands(sock, k, 3.0)
        if ok:
            sock.sendall(FINALIZE)
            served += 1
        sock.close()
        if not ok:
            break
    time.sleep(1.5)
    after = node.usage()
    result = {"peers": args.finished_peers, "served": served,
              "fds_before": before["fds"], "fds_after": after["fds"],
              "rss_kb_before": before["rss_kb"], "rss_kb_after": after["rss_kb"],
              "close_wait": node.close_wait()}
    node.stop()
    return result


def distinct_sources(driver, args):
    """Tiny candidates, each from a source never seen before."""
    node = Node(driver)
    node.up()
    before = node.usage()
    sock = connect(node.port)
    shake_hands(sock, 1)
    count = args.sources
    batch = 5000
    for start in range(0, count, batch):
        sock.sendall(b"".join(candidate(0x100000 + k, [float(k)]) for k in range(start, min(count, start + batch))))
    sync(sock)
    flooded = node.usage()
    # The driver takes out at most 100,000 entries per drain.
    kept, drain_s = 0, 0.0
    while True:
        seconds, answer = node.command("drain_cand", 600)
        drain_s += seconds
        taken = int(answer.split()[1]) if answer else 0
        kept += taken
        if taken < 100000:
            break
    drained = node.usage()
    # One more source, then a has-and-pop round with all those sources seen.
    sock.sendall(candidate(0x7FFFFFF, [1.0]))
    sync(sock, 78)
    cpu_before = node.usage()["cpu_s"]
    has_s, _ = node.command("has_cand")
    pop_s, _ = node.command("pop_cand")
    cpu_after = node.usage()["cpu_s"]
    # Keepalive round trip while the optimiser pops and another peer floods.
    rtts = []
    other = connect(node.port)
    shake_hands(other, 2)
    for r in range(5):
        other.sendall(b"".join(candidate(0x2000000 + r * 1000 + k, [1.0]) for k in range(1000)))
        node.send("pop_cand")
        rtts.append(sync(sock, 100 + r, 30) or 30.0)
    result = {"sources": count, "rss_kb_before": before["rss_kb"], "rss_kb_flooded": flooded["rss_kb"],
              "rss_kb_drained": drained["rss_kb"], "entries_kept": kept,
              "has_ms": round(has_s * 1000, 2), "pop_ms": round(pop_s * 1000, 2),
              "has_pop_cpu_ms": round((cpu_after - cpu_before) * 1000, 1),
              "keepalive_rtt_ms_max": round(max(rtts) * 1000, 1), "drain_s": round(drain_s, 2)}
    sock.close()
    other.close()
    node.stop()
    return result


def large_sources(driver, args):
    """Maximum-size candidates, each from a source of its own."""
    node = Node(driver)
    node.up()
    before = node.usage()
    sock = connect(node.port)
    shake_hands(sock, 1)
    values = [float(i) for i in range(8185)]
    body = struct.pack("<8185d", *values)
    for k in range(args.large):
        sock.sendall(unit(OP_CANDIDATE, struct.pack("<QQ", 1, 8185) + body + guid_bytes(0x300000 + k)))
    sync(sock)
    after = node.usage()
    result = {"units": args.large, "rss_kb_before": before["rss_kb"], "rss_kb_after": after["rss_kb"]}
    sock.close()
    node.stop()
    return result


def address_space(driver, args):
    """Maximum-size candidates from distinct sources under an address-space limit."""
    node = Node(driver)
    node.up()
    node.limit(resource.RLIMIT_AS, (node.usage()["vm_kb"] + args.as_headroom_mb * 1024) * 1024)
    sock = connect(node.port)
    shake_hands(sock, 1)
    body = struct.pack("<8185d", *([0.25] * 8185))
    sent = 0
    for k in range(args.as_units):
        try:
            sock.sendall(unit(OP_CANDIDATE, struct.pack("<QQ", 1, 8185) + body + guid_bytes(0x400000 + k)))
            sent += 1
        except OSError:
            break
    if sent == args.as_units:
        try:
            sync(sock, 79, 30)
        except OSError:
            pass
    time.sleep(0.5)
    result = {"headroom_mb": args.as_headroom_mb, "units_sent": sent, "node": node.death() or "alive",
              "out_of_memory_lines": node.text().count("Out of memory")}
    sock.close()
    if node.alive():
        node.limit(resource.RLIMIT_AS, resource.RLIM_INFINITY)
    node.stop()
    return result


def silent_clients(driver, args):
    """A client that never sends a byte; one that shook hands and then stays silent."""
    node = Node(driver, level=4)
    node.up()
    mute = connect(node.port)
    quiet = connect(node.port)
    shake_hands(quiet, 5)
    start = node.offset()
    begin = time.monotonic()
    node.send("finalize_async")
    closed = {}
    finalized = None
    while time.monotonic() - begin < args.silent_cap and (len(closed) < 2 or finalized is None):
        for name, sock in (("mute", mute), ("quiet", quiet)):
            if name in closed:
                continue
            sock.setblocking(False)
            try:
                data = sock.recv(65536)
                if data == b"":
                    closed[name] = time.monotonic() - begin
            except BlockingIOError:
                pass
            except OSError:
                closed[name] = time.monotonic() - begin
        if finalized is None and re.search(r"^@@ finalize 0$", node.text(start), re.M):
            finalized = time.monotonic() - begin
        time.sleep(0.05)
    keepalives = node.text(start).count("Sending keepalive request")
    mute.close()
    quiet.close()
    after_close = None
    if finalized is None:
        t = time.monotonic()
        _s, answer = node.answer("finalize", start, 30)
        after_close = round(time.monotonic() - t, 2) if answer is not None else None
    result = {"cap_s": args.silent_cap,
              "mute_closed_after_s": round(closed["mute"], 1) if "mute" in closed else None,
              "quiet_closed_after_s": round(closed["quiet"], 1) if "quiet" in closed else None,
              "finalize_returned_after_s": round(finalized, 1) if finalized is not None else None,
              "finalize_after_clients_closed_s": after_close}
    result["keepalive_requests_meanwhile"] = keepalives
    node.stop()
    return result


def descriptor_exhaustion(driver, args):
    """Soft limit of 64 descriptors and more clients than fit."""
    node = Node(driver, level=3)
    node.up()
    node.limit(resource.RLIMIT_NOFILE, 64)
    clients = []
    failure = ""
    for _ in range(70):
        try:
            clients.append(connect(node.port, 2.0))
        except OSError as e:
            failure = str(e)
            break
    time.sleep(0.5)
    start = node.offset()
    cpu0 = node.usage()["cpu_s"]
    time.sleep(3.0)
    cpu1 = node.usage()["cpu_s"]
    errors = node.text(start).count("ERROR")
    node.limit(resource.RLIMIT_NOFILE, 1024)
    late = connect(node.port)
    recovered = shake_hands(late, 9, 10.0)
    result = {"clients": len(clients), "connect_failure": failure, "cpu_percent": round((cpu1 - cpu0) / 3.0 * 100, 1),
              "error_lines_in_3s": errors, "accepts_after_limit_raised": recovered}
    for c in clients:
        c.close()
    late.close()
    node.stop()
    return result


def failed_restart(driver, args):
    """A peer goes away while the node has no descriptor for the new socket."""
    peer_port = free_port()
    peer = Node(driver, port=peer_port)
    peer.up()
    node = Node(driver, peers=[peer_port], level=4)
    node.up()
    begin = time.monotonic()
    while "Handshake complete" not in node.text() and time.monotonic() - begin < 20:
        time.sleep(0.05)
    node.limit(resource.RLIMIT_NOFILE, 3)
    start = node.offset()
    peer.proc.kill()
    peer.proc.wait()
    peer.stop()
    time.sleep(1.5)
    node.limit(resource.RLIMIT_NOFILE, 1024)
    peer = Node(driver, port=peer_port)
    peer.up()
    begin = time.monotonic()
    reconnected = None
    while time.monotonic() - begin < 20:
        if "Handshake complete" in node.text(start):
            reconnected = round(time.monotonic() - begin, 2)
            break
        time.sleep(0.05)
    result = {"socket_failures_logged": node.text(start).count("Could not allocate socket"),
              "reconnected_after_s": reconnected}
    peer.stop()
    node.stop()
    return result


def node_list(driver, args):
    """A node list of several lines, each a range of 1,024 addresses."""
    lines = args.range_lines
    text = "".join("127.%d.0.0-127.%d.3.255:9\n" % (10 + i, 10 + i) for i in range(lines))
    node = Node(driver, nodes_text=text, level=3)
    node.up()
    time.sleep(3.0)
    u = node.usage()
    m = re.search(r"Loaded (\d+) nodes", node.text())
    result = {"lines": lines, "records_asked": lines * 1024,
              "records_loaded": int(m.group(1)) if m else 0, "threads": u["threads"], "fds": u["fds"],
              "error": bool(re.search(r"ERROR : .*node file", node.text(), re.I))}
    node.stop()
    return result


def self_talk(driver, args):
    """A node bound to 0.0.0.0 whose node list names it as 127.0.0.1."""
    port = free_port()
    node = Node(driver, port=port, peers=[port], level=4, extra_ini="bind-address=0.0.0.0\n")
    node.up()
    time.sleep(1.0)
    for g in range(19):
        node.command("cand %d %d.5" % (g + 1, g))
    time.sleep(1.0)
    _s, answer = node.command("drain_cand")
    _s, guid = node.command("guid")
    text = node.text()
    own = guid.split()[1] if guid else "?"
    result = {"broadcasts": 19, "own_payloads_popped": int(answer.split()[1]) if answer else -1,
              "own_payloads_received": len(re.findall(r"Received a valid candidate .* from source GUID %s$"
                                                      % re.escape(own), text, re.M)),
              "connections_to_itself": text.count("Established connection to 127.0.0.1 %d" % port),
              "warning": bool(re.search(r"WARN : .*127\.0\.0\.1 %d" % port, text))}
    node.stop()
    return result


def storm(driver, args):
    """--storm connections opened at once, each sending its handshake as soon as
    it is connected: how many replies come within 5 s and when the last one
    came; then, with every one of them held as an inbound session, what the
    node holds and how fast it still answers."""
    count = args.storm
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 256
    if hard != resource.RLIM_INFINITY and hard < want:
        return {"skipped": "hard descriptor limit %d below %d" % (hard, want)}
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    node = Node(driver, level=2)
    node.up()
    node.limit(resource.RLIMIT_NOFILE, want)
    import selectors
    selector = selectors.DefaultSelector()
    pending = {}
    begin = time.monotonic()
    for i in range(count):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", node.port))
        except BlockingIOError:
            pass
        pending[sock] = [b"", i]
        selector.register(sock, selectors.EVENT_WRITE)
    replied = {}
    refused = 0
    deadline = begin + 60.0
    while pending and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.5):
            sock = key.fileobj
            state = pending[sock]
            if events & selectors.EVENT_WRITE:
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    refused += 1
                    selector.unregister(sock)
                    del pending[sock]
                    sock.close()
                    continue
                sock.send(handshake(state[1] + 1))
                selector.modify(sock, selectors.EVENT_READ)
                continue
            try:
                chunk = sock.recv(64)
            except OSError:
                chunk = b""
            if not chunk:
                refused += 1
                selector.unregister(sock)
                del pending[sock]
                sock.close()
                continue
            state[0] += chunk
            if len(state[0]) >= 34:
                replied[sock] = time.monotonic() - begin
                selector.unregister(sock)
                del pending[sock]
    times = sorted(replied.values())
    result = {"connections": count, "replied": len(times),
              "replied_within_5s": sum(1 for t in times if t <= 5.0),
              "refused_or_closed": refused, "unanswered": len(pending),
              "median_s": round(times[len(times) // 2], 3) if times else None,
              "last_s": round(times[-1], 3) if times else None}
    # Every answered connection is now an operating inbound session.
    time.sleep(1.0)
    idle0 = node.usage()
    time.sleep(3.0)
    idle1 = node.usage()
    probe = next(iter(replied), None)
    rtt = None
    if probe is not None:
        # The node's own keepalive requests may come first: skip them.
        started = time.monotonic()
        probe.setblocking(True)
        probe.sendall(keepalive(77))
        while time.monotonic() - started < 10.0:
            got = recv_exact(probe, 14, 10.0)
            if got == keepalive(77, True):
                rtt = time.monotonic() - started
                break
            if len(got) < 14:
                break
    result.update({"held": len(replied), "fds": idle1["fds"], "rss_kb": idle1["rss_kb"],
                   "idle_cpu_percent": round((idle1["cpu_s"] - idle0["cpu_s"]) / 3.0 * 100, 1),
                   "keepalive_rtt_ms": round(rtt * 1000, 2) if rtt is not None else None})
    for sock in list(replied) + list(pending):
        sock.close()
    selector.close()
    node.stop()
    return result


SCENARIOS = {
    "finished": finished_peers,
    "sources": distinct_sources,
    "large": large_sources,
    "as": address_space,
    "silent": silent_clients,
    "emfile": descriptor_exhaustion,
    "restart": failed_restart,
    "nodelist": node_list,
    "self": self_talk,
    "storm": storm,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build tree holding tests/e2e/quorvel_node")
    parser.add_argument("--only", default=",".join(SCENARIOS), help="comma-separated: " + ",".join(SCENARIOS))
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--finished-peers", type=int, default=1000)
    parser.add_argument("--sources", type=int, default=100000)
    parser.add_argument("--large", type=int, default=3000)
    parser.add_argument("--as-units", type=int, default=20000)
    parser.add_argument("--as-headroom-mb", type=int, default=1024)
    parser.add_argument("--silent-cap", type=float, default=75.0)
    parser.add_argument("--range-lines", type=int, default=4)
    parser.add_argument("--storm", type=int, default=4000, help="simultaneous handshaking connections")
    args = parser.parse_args()
    driver = os.path.abspath(os.path.join(args.build, "tests", "e2e", "quorvel_node"))
    if not os.access(driver, os.X_OK):
        sys.exit("no driver at %s" % driver)
    figures = {}
    for name in args.only.split(","):
        begin = time.monotonic()
        figures[name] = SCENARIOS[name](driver, args)
        print("%-9s %s  (%.0f s)" % (name, json.dumps(figures[name]), time.monotonic() - begin), flush=True)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
