#!/usr/bin/env python3
"""Runs libquorvel's benchmarks side by side with plain TCP and ZeroMQ and
prints one table.

Every figure is measured in the same run as its baselines. Trials interleave
the systems (the order rotates from trial to trial) so that a noisy moment on
a shared machine hits all of them alike; a ratio is the median over trials
of the ratio within each trial. Only the Python standard library is used.

Each library node is its own process with its own working directory holding
quorvel.ini and nodes.txt. All traffic stays on 127.0.0.1.
"""

import argparse
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from free_ports import free_ports  # noqa: E402

SIZES = [1, 128, 1024, 8185]
SYSTEMS = ["lib", "tcp", "zmq"]
# Round trips also run plain TCP over one connection per direction, the
# shape two library nodes use (each sends only on its outbound session).
RT_SYSTEMS = SYSTEMS + ["tcp2"]
TP_VALUES = 1024
FAN_RECEIVERS = 8
# Delivered-throughput streams: (name, receivers, values per candidate).
STREAMS = [("tp", 1, TP_VALUES), ("tp8k", 1, 8185), ("tp1", 1, 1), ("fan", FAN_RECEIVERS, TP_VALUES)]


# ---- processes ----------------------------------------------------------------

class Runner:
    def __init__(self, bin_dir, work_dir, verbose):
        bin_dir, work_dir = os.path.abspath(bin_dir), os.path.abspath(work_dir)
        self.node = os.path.join(bin_dir, "quorvel_bench_node")
        self.baseline = os.path.join(bin_dir, "quorvel_bench_baseline")
        self.work = work_dir
        self.verbose = verbose
        self.serial = 0
        self.failures = []
        self.have_lib = os.access(self.node, os.X_OK)

    def node_dir(self, name, port, peers, local_only=False):
        self.serial += 1
        path = os.path.join(self.work, "%04d-%s" % (self.serial, name))
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "quorvel.ini"), "w") as ini:
            ini.write("[general]\nnode-file=nodes.txt\n")
            ini.write("[network]\nbind-address=127.0.0.1\nbind-port=%d\n" % port)
            if local_only:
                ini.write("[debug]\nlocal-only=true\n")
        with open(os.path.join(path, "nodes.txt"), "w") as nodes:
            nodes.write("\n".join("127.0.0.1:%d" % p for p in peers))
        return path

    def spawn(self, argv, cwd=None, tag="p"):
        self.serial += 1
        cwd = cwd or self.work
        out = open(os.path.join(self.work, "%04d-%s.out" % (self.serial, tag)), "w+")
        err = open(os.path.join(self.work, "%04d-%s.err" % (self.serial, tag)), "w+")
        proc = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        proc.bench_files = (out, err)
        proc.bench_argv = argv
        return proc

    def collect(self, procs, timeout):
        """Waits for all processes (bounded); stops stragglers by their pid;
        returns the RESULT records of every process, in order."""
        deadline = time.monotonic() + timeout
        for proc in procs:
            left = max(0.1, deadline - time.monotonic())
            try:
                proc.wait(timeout=left)
            except subprocess.TimeoutExpired:
                self.stop([proc])
                proc.bench_stopped = False
                self.failures.append("timeout: " + " ".join(proc.bench_argv[1:]))
        results = []
        for proc in procs:
            out, err = proc.bench_files
            out.seek(0)
            err.seek(0)
            records = [parse_result(line) for line in out if line.startswith("RESULT ")]
            message = err.read().strip()
            stopped_by_us = getattr(proc, "bench_stopped", False)
            if (proc.returncode not in (0, None) and not stopped_by_us) or message:
                self.failures.append("%s rc=%s %s" % (" ".join(proc.bench_argv[1:3]), proc.returncode,
                                                      message[:200]))
            out.close()
            err.close()
            results.append(records[0] if records else None)
        return results

    def stop(self, procs):
        for proc in procs:
            if proc.poll() is None:
                proc.bench_stopped = True
                proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=3)


def parse_result(line):
    record = {}
    for item in line.split()[1:]:
        key, _, value = item.partition("=")
        try:
            record[key] = float(value) if any(c in value for c in ".e") else int(value)
        except ValueError:
            record[key] = value
    return record


# ---- scenarios ----------------------------------------------------------------

def round_trip(r, system, values, count, warmup):
    if system == "lib":
        pa, pb = free_ports(2)
        a = r.node_dir("rt-a", pa, [pb])
        b = r.node_dir("rt-b", pb, [pa])
        echo = r.spawn([r.node, "echo", "--seconds", "90"], b, "rt-echo")
        ping = r.spawn([r.node, "ping", "--values", str(values), "--count", str(count), "--warmup",
                        str(warmup), "--seconds", "80"], a, "rt-ping")
    else:
        (port,) = free_ports(1)
        base, split = ("tcp", "1") if system == "tcp2" else (system, "0")
        echo = r.spawn([r.baseline, base + "-echo", "--port", str(port), "--seconds", "90", "--split", split],
                       tag="rt-echo")
        time.sleep(0.05)
        ping = r.spawn([r.baseline, base + "-ping", "--port", str(port), "--values", str(values), "--count",
                        str(count), "--warmup", str(warmup), "--split", split], tag="rt-ping")
    res = r.collect([ping, echo], 100)
    return res[0]


def stream(r, system, receivers, seconds, kind, values=TP_VALUES):
    """One sender, `receivers` receivers; returns per-receiver records with
    the sender's figures merged in."""
    grace = seconds + 30
    if system == "lib":
        ports = free_ports(receivers + 1)
        ps, prs = ports[0], ports[1:]
        recvs = [r.spawn([r.node, "recv", "--seconds", str(grace), "--kind", kind],
                         r.node_dir("%s-r%d" % (kind, i), p, [ps]), "%s-recv" % kind)
                 for i, p in enumerate(prs)]
        send = r.spawn([r.node, "send", "--values", str(values), "--seconds", str(seconds), "--peers",
                        str(receivers), "--kind", kind], r.node_dir(kind + "-s", ps, prs), kind + "-send")
    elif system == "tcp":
        prs = free_ports(receivers)
        recvs = [r.spawn([r.baseline, "tcp-recv", "--port", str(p), "--kind", kind], tag=kind + "-recv")
                 for p in prs]
        time.sleep(0.05)
        send = r.spawn([r.baseline, "tcp-send", "--ports", ",".join(map(str, prs)), "--values", str(values),
                        "--seconds", str(seconds), "--kind", kind], tag=kind + "-send")
    elif receivers == 1:
        (port,) = free_ports(1)
        recvs = [r.spawn([r.baseline, "zmq-pull", "--port", str(port), "--seconds", str(grace), "--kind", kind],
                         tag=kind + "-recv")]
        time.sleep(0.05)
        send = r.spawn([r.baseline, "zmq-push", "--port", str(port), "--values", str(values), "--seconds",
                        str(seconds), "--kind", kind], tag=kind + "-send")
    else:
        port, ack = free_ports(2)
        send = r.spawn([r.baseline, "zmq-pub", "--port", str(port), "--ack-port", str(ack), "--subs",
                        str(receivers), "--values", str(values), "--seconds", str(seconds), "--kind", kind],
                       tag=kind + "-send")
        time.sleep(0.05)
        recvs = [r.spawn([r.baseline, "zmq-sub", "--port", str(port), "--ack-port", str(ack), "--seconds",
                          str(grace), "--kind", kind], tag=kind + "-recv") for _ in range(receivers)]
    res = r.collect([send] + recvs, grace + 15)
    sender, got = res[0], res[1:]
    if sender is None or any(g is None for g in got):
        return None
    out = []
    for g in got:
        span = (g["last_ns"] - sender["start_ns"]) / 1e9 if g["received"] else seconds
        rate = g["received"] / span if span > 0 else 0.0
        out.append({"rate": rate, "mbps": rate * 8 * values / 1e6,
                    "dropped": 1.0 - g["received"] / sender["sent"] if sender["sent"] else 0.0,
                    "sent_rate": sender["sent"] / ((sender["end_ns"] - sender["start_ns"]) / 1e9)})
    return out


def idle(r, peers_running, window, peers=8):
    ports = free_ports(peers + 1)
    own, peer_ports = ports[0], ports[1:]
    holds = []
    if peers_running:
        holds = [r.spawn([r.node, "hold", "--seconds", str(window + 60)],
                         r.node_dir("hold%d" % i, p, [], local_only=True), "hold") for i, p in enumerate(peer_ports)]
        time.sleep(0.2)
    settle = 10.0 if peers_running else 1.0
    node = r.spawn([r.node, "idle", "--settle", str(settle), "--seconds", str(window), "--expect",
                    str(peers if peers_running else 0)], r.node_dir("idle", own, peer_ports), "idle")
    res = r.collect([node], window + settle + 30)
    r.stop(holds)
    r.collect(holds, 5)
    return res[0]


def memory(r, sessions):
    ports = free_ports(sessions + 1)
    own, peer_ports = ports[0], ports[1:]
    holds = [r.spawn([r.node, "hold", "--seconds", "60"], r.node_dir("hold%d" % i, p, [], local_only=True), "hold")
             for i, p in enumerate(peer_ports)]
    time.sleep(0.3 if sessions else 0)
    node = r.spawn([r.node, "idle", "--settle", "15", "--seconds", "0.5", "--slices", "1", "--expect",
                    str(sessions)], r.node_dir("mem", own, peer_ports, local_only=(sessions == 0)), "mem")
    res = r.collect([node], 40)
    r.stop(holds)
    r.collect(holds, 5)
    return res[0]


# ---- statistics and table -----------------------------------------------------

def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def spread(xs):
    xs = [x for x in xs if x is not None]
    return (min(xs), max(xs)) if xs else (None, None)


def paired_ratio(trials, a, b, key):
    ratios = []
    for t in trials:
        x, y = t.get(a), t.get(b)
        if x and y and x.get(key) and y.get(key):
            ratios.append(x[key] / y[key])
    return med(ratios)


def fmt(value, digits=1):
    if value is None:
        return "n/a"
    if abs(value) >= 1000:
        return "{:,.0f}".format(value)
    return ("{:.%df}" % digits).format(value)


def cell(values, key, digits=1, scale=1.0):
    xs = [v[key] * scale for v in values if v and v.get(key) is not None]
    if not xs:
        return "n/a"
    lo, hi = spread(xs)
    if len(xs) == 1:
        return fmt(med(xs), digits)
    return "%s [%s–%s]" % (fmt(med(xs), digits), fmt(lo, digits), fmt(hi, digits))


def verdict(ok):
    return "n/a" if ok is None else ("met" if ok else "MISSED")


# ---- main ---------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--long", action="store_true", help="more trials, longer windows (about 15 minutes)")
    parser.add_argument("--trials", type=int, help="trials per figure (default 7, long 15)")
    parser.add_argument("--only", default="rt,tp,tp8k,tp1,fan,idle,mem", help="comma list of rt,tp,tp8k,tp1,fan,idle,mem")
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)), help="round-trip sizes, comma list")
    parser.add_argument("--json", help="also write the raw figures here")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    trials = args.trials or (15 if args.long else 7)
    seconds = 5.0 if args.long else 2.0
    idle_window = 10.0
    idle_trials = 3 if args.long else 1
    counts = {1: 3000, 128: 3000, 1024: 2000, 8185: 600}
    if args.long:
        counts = {k: v * 3 for k, v in counts.items()}
    counts = collections.defaultdict(lambda: 1000, counts)
    only = set(args.only.split(","))

    if os.path.isdir(args.work_dir):
        shutil.rmtree(args.work_dir)
    os.makedirs(args.work_dir)
    r = Runner(args.bin_dir, args.work_dir, args.verbose)
    systems = SYSTEMS if r.have_lib else ["tcp", "zmq"]
    if not r.have_lib:
        print("note: %s not built; library figures are n/a" % r.node, file=sys.stderr)
    started = time.monotonic()

    def log(text):
        if args.verbose:
            print("[%6.1fs] %s" % (time.monotonic() - started, text), file=sys.stderr, flush=True)

    def order(t, among=None):
        among = among or systems
        return among[t % len(among):] + among[:t % len(among)]

    rt_systems = systems + ["tcp2"]

    raw = {"rt": {}, "tp": [], "fan": [], "idle": {}, "mem": {}}
    if "rt" in only:
        for size in [int(x) for x in args.sizes.split(",")]:
            raw["rt"][size] = []
            for t in range(trials):
                trial = {}
                for system in order(t, rt_systems):
                    trial[system] = round_trip(r, system, size, counts[size], 200)
                    log("rt %s %d: %s" % (system, size, trial[system]))
                raw["rt"][size].append(trial)
    for kind, receivers, values in STREAMS:
        if kind not in only:
            continue
        raw[kind] = []
        for t in range(trials):
            trial = {}
            for system in order(t):
                per = stream(r, system, receivers, seconds, kind, values)
                trial[system] = None if per is None else {
                    "rate": statistics.mean(p["rate"] for p in per),
                    "min_rate": min(p["rate"] for p in per),
                    "mbps": statistics.mean(p["mbps"] for p in per),
                    "dropped": statistics.mean(p["dropped"] for p in per),
                    "sent_rate": per[0]["sent_rate"]}
                log("%s %s: %s" % (kind, system, trial[system]))
            raw[kind].append(trial)
    if "idle" in only and r.have_lib:
        for label, running in (("unreachable", False), ("silent", True)):
            raw["idle"][label] = []
            for _ in range(idle_trials):
                raw["idle"][label].append(idle(r, running, idle_window))
                log("idle %s: %s" % (label, raw["idle"][label][-1]))
    if "mem" in only and r.have_lib:
        for sessions in (0, 1, 8, 64):
            raw["mem"][sessions] = [memory(r, sessions) for _ in range(idle_trials)]
            log("mem %d: %s" % (sessions, raw["mem"][sessions]))

    elapsed = time.monotonic() - started
    rows = []
    header = ["figure", "quorvel", "plain TCP", "ZeroMQ", "quorvel/TCP", "quorvel/ZMQ", "target", "verdict",
              "TCP, 1 conn per direction"]

    for size, trial_list in raw["rt"].items():
        col = {s: [t.get(s) for t in trial_list] for s in RT_SYSTEMS}
        rt = paired_ratio(trial_list, "lib", "tcp", "median_us")
        rz = paired_ratio(trial_list, "lib", "zmq", "median_us")
        target, ok = "", None
        if size == 1:
            target = "≤1.3×TCP, <ZMQ"
            ok = None if rt is None or rz is None else (rt <= 1.3 and rz < 1.0)
        rows.append(["round trip %d values, median µs" % size] + [cell(col[s], "median_us") for s in SYSTEMS] +
                    [fmt(rt, 2), fmt(rz, 2), target, verdict(ok) if target else "", cell(col["tcp2"], "median_us")])
        rows.append(["round trip %d values, p99 µs" % size] + [cell(col[s], "p99_us") for s in SYSTEMS] +
                    [fmt(paired_ratio(trial_list, "lib", "tcp", "p99_us"), 2),
                     fmt(paired_ratio(trial_list, "lib", "zmq", "p99_us"), 2), "", "", cell(col["tcp2"], "p99_us")])
    for kind, values, target, test in (
            ("tp", TP_VALUES, "≥0.8×TCP, ≥ZMQ", lambda rt, rz: rt >= 0.8 and rz >= 1.0),
            ("tp8k", 8185, "≥0.8×TCP", lambda rt, rz: rt >= 0.8),
            ("tp1", 1, "≥0.5×ZMQ (stretch)", lambda rt, rz: rz >= 0.5)):
        if not raw.get(kind):
            continue
        col = {s: [t.get(s) for t in raw[kind]] for s in SYSTEMS}
        rt = paired_ratio(raw[kind], "lib", "tcp", "rate")
        rz = paired_ratio(raw[kind], "lib", "zmq", "rate")
        ok = None if rt is None or rz is None else test(rt, rz)
        name = "throughput %d values" % values
        rows.append([name + ", delivered/s"] + [cell(col[s], "rate", 0) for s in SYSTEMS] +
                    [fmt(rt, 2), fmt(rz, 2), target, verdict(ok)])
        rows.append([name + ", MB/s of values"] + [cell(col[s], "mbps", 0) for s in SYSTEMS] +
                    ["", "", "", ""])
        rows.append([name + ", dropped %"] + [cell(col[s], "dropped", 1, 100.0) for s in SYSTEMS] +
                    ["", "", "", ""])
        rows.append([name + ", sent/s"] + [cell(col[s], "sent_rate", 0) for s in SYSTEMS] +
                    ["", "", "", ""])
    if raw.get("fan"):
        col = {s: [t.get(s) for t in raw["fan"]] for s in SYSTEMS}
        rt = paired_ratio(raw["fan"], "lib", "tcp", "rate")
        ok = None if rt is None else rt >= 0.7
        rows.append(["fan-out 1→8, delivered/s per receiver"] + [cell(col[s], "rate", 0) for s in SYSTEMS] +
                    [fmt(rt, 2), fmt(paired_ratio(raw["fan"], "lib", "zmq", "rate"), 2), "≥0.7×TCP", verdict(ok)])
        rows.append(["fan-out 1→8, slowest receiver/s"] + [cell(col[s], "min_rate", 0) for s in SYSTEMS] +
                    ["", "", "", ""])
        rows.append(["fan-out 1→8, dropped %"] + [cell(col[s], "dropped", 1, 100.0) for s in SYSTEMS] +
                    ["", "", "", ""])
    for label, text in (("unreachable", "idle CPU, 8 peers not running, % of a core"),
                        ("silent", "idle CPU, 8 connected silent peers, % of a core")):
        results = [x for x in raw["idle"].get(label, []) if x]
        if not results:
            continue
        value = med([x["cpu_pct"] for x in results])
        lo = min(x["slice_min_pct"] for x in results)
        hi = max(x["slice_max_pct"] for x in results)
        est = ",".join(str(x["established"]) for x in results)
        target, ok = ("<1%", value < 1.0) if label == "unreachable" else ("", None)
        rows.append(["%s (est. %s, threads %s)" % (text, est, results[0]["threads"]),
                     "%s [1 s slices %s–%s]" % (fmt(value, 2), fmt(lo, 2), fmt(hi, 2)), "", "", "", "", target,
                     verdict(ok) if target else ""])
    for sessions, results in raw["mem"].items():
        results = [x for x in results if x]
        if not results:
            continue
        rows.append(["resident memory, %d sessions (est. %s), MB" % (sessions, ",".join(
                        str(x["established"]) for x in results)),
                     cell(results, "rss_kb", 1, 1 / 1024), "", "", "", "", "", ""])

    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        row = row + [""] * (len(header) - len(row))
        print("| " + " | ".join(row) + " |")
    print()
    print("Medians over %d trials, [min–max] across trials; ratios are medians of per-trial ratios. "
          "Stream windows %.0f s; %d cores; load average %s; run took %.0f s." %
          (trials, seconds, os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg()), elapsed))
    if r.failures:
        print("\nProblems during the run:")
        for f in r.failures[:30]:
            print("  - " + f)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(raw, out, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
