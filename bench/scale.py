#!/usr/bin/env python3
"""How a node's cost grows with the network: N nodes laid out by quorvel-run --local.

For N = 8, 32, 128 (--sizes) in full mesh and ring2 (--topologies), every
node one process of quorvel_bench_node's "scale" role on 127.0.0.1:
  - time from the last node's start to every node having heard from all the
    nodes that list it (each sends one best solution once its outbound
    sessions operate, so none is lost);
  - idle CPU per node over --idle seconds, once all have heard all;
  - resident memory per node, and per session beyond a node with none;
  - CPU per broadcast per peer while every node broadcasts a best solution
    of 64 values every 10 ms and pops what arrives (so the figure carries
    the receiving of as many units as it sends);
and the reactor's wait pass over 2, 254 and 2,000 sessions, timed on its own
with select (as the reactor once waited; it holds no more than 1,018) and
with the library's descriptor set over epoll and over poll.

Runs inside a network namespace of its own (re-executes itself under
`unshare --net` with lo up, as root), and every layout in a fresh one, so
nothing else on the machine can reach its nodes. Not part of the test suite; no figure is asserted.
Usage: bench/scale.py [--bin-dir build-bench] [--sizes 8,32,128] [--topologies mesh,ring2]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def in_own_namespace():
    if os.environ.get("QUORVEL_SCALE_NETNS") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("scale.py needs root for a network namespace of its own")
    env = dict(os.environ, QUORVEL_SCALE_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", "--", "sh", "-c",
                           'ip link set lo up && exec "$0" "$@"', sys.executable] + sys.argv, env)


def monotonic_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def read_fields(path):
    with open(path) as f:
        return dict(item.split("=", 1) for item in f.read().split())


def run_layout(args, n, topology):
    work = tempfile.mkdtemp(prefix="scale-%s-%d-" % (topology, n), dir=args.work_dir)
    out = os.path.join(work, "out")
    os.makedirs(out)
    node = os.path.join(os.path.abspath(args.bin_dir), "quorvel_bench_node")
    # Every layout in a fresh network namespace: the ports of the last one
    # may still be held by its closing connections.
    launcher = subprocess.Popen(
        ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
         os.path.join(ROOT, "tools", "quorvel-run"), "--local", str(n), "--topology", topology,
         "--base-port", "0", "--workdir", os.path.join(work, "tasks"), "--", node, "scale", "--out", out],
        cwd=work, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "launcher.err"), "w"))
    try:
        deadline = time.monotonic() + 180
        heard = {}
        while len(heard) < n and time.monotonic() < deadline and launcher.poll() is None:
            for name in os.listdir(out):
                if name.startswith("heard-") and name not in heard:
                    with open(os.path.join(out, name)) as f:
                        fields = f.read().split()
                    if len(fields) == 5:
                        heard[name] = [int(x) for x in fields]
            time.sleep(0.05)
        if len(heard) < n:
            with open(os.path.join(work, "launcher.err")) as f:
                tail = [line for line in f.read().splitlines() if not line.startswith("quorvel-run: task")][-5:]
            print("  %s N=%d: only %d of %d nodes heard all, launcher %s: %s" % (
                topology, n, len(heard), n, launcher.poll(), " / ".join(tail)), file=sys.stderr)
            return None
        last_start = max(h[0] for h in heard.values())
        all_heard = max(h[2] for h in heard.values())
        # Settle, then the idle window, then the broadcast window.
        t0 = monotonic_ns() + int(2.0e9)
        plan = [t0, t0 + int(args.idle * 1e9), t0 + int((args.idle + 0.5) * 1e9),
                t0 + int((args.idle + 0.5 + args.busy) * 1e9)]
        with open(os.path.join(out, "plan.tmp"), "w") as f:
            f.write(" ".join(map(str, plan)) + "\n")
        os.rename(os.path.join(out, "plan.tmp"), os.path.join(out, "plan"))
        passes = count_reactor_passes(node, out, plan[2], args.busy)
        launcher.wait(timeout=args.idle + args.busy + 60)
        results = []
        for name in os.listdir(out):
            if name.startswith("result-"):
                results.append(read_fields(os.path.join(out, name)))
        if len(results) < n:
            print("  %s N=%d: %d of %d results" % (topology, n, len(results), n), file=sys.stderr)
            return None
        return {"heard_s": (all_heard - last_start) / 1e9, "passes": passes,
                "start_spread_s": (last_start - min(h[0] for h in heard.values())) / 1e9,
                "results": results}
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def node_pids(node, out):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[:1] == [node.encode()] and out.encode() in argv:
            pids.append(int(entry))
    return pids


def count_reactor_passes(node, out, start_ns, seconds):
    """Select calls (one per reactor pass) and receive calls of all nodes of
    the layout over the broadcast window, per node and second, counted by
    perf from the system call tracepoints; None without perf."""
    pids = node_pids(node, out)
    if not pids or shutil.which("perf") is None:
        return None
    time.sleep(max(0.0, (start_ns - monotonic_ns()) / 1e9) + 0.2)
    window = max(0.5, seconds - 0.6)
    try:
        text = subprocess.run(
            ["perf", "stat", "-x", ",", "-e",
             "syscalls:sys_enter_pselect6,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom",
             "-p", ",".join(map(str, pids)), "--", "sleep", "%.2f" % window],
            capture_output=True, text=True, timeout=window + 30).stderr
    except (OSError, subprocess.TimeoutExpired):
        return None
    counts = {}
    for line in text.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].strip().isdigit():
            counts[fields[2].split(":")[-1]] = int(fields[0])
    if "sys_enter_pselect6" not in counts and "sys_enter_epoll_wait" not in counts:
        return None
    per = len(pids) * window
    waits = counts.get("sys_enter_pselect6", 0) + counts.get("sys_enter_epoll_wait", 0)
    return {"select_per_s": waits / per,
            "recv_per_s": counts.get("sys_enter_recvfrom", 0) / per}


def summarize(run):
    rs = run["results"]
    f = lambda key: [float(r[key]) for r in rs]
    idle_pct = [100 * c / s for c, s in zip(f("idle_cpu_s"), f("idle_s"))]
    busy_extra = [c - i / s * b for c, b, i, s in zip(f("busy_cpu_s"), f("busy_s"), f("idle_cpu_s"), f("idle_s"))]
    per_bcast_peer_us = [1e6 * x / (float(r["sent"]) * max(1, int(r["peers"])))
                         for x, r in zip(busy_extra, rs) if float(r["sent"]) > 0]
    peers = statistics.median(int(r["peers"]) for r in rs)
    hears = statistics.median(int(r["hears"]) for r in rs)
    return {"peers": peers, "sessions": peers + hears,
            "established": statistics.median(int(r["established"]) for r in rs),
            "threads": statistics.median(int(r["threads"]) for r in rs),
            "heard_s": run["heard_s"], "start_spread_s": run["start_spread_s"],
            "idle_pct": statistics.median(idle_pct), "idle_pct_max": max(idle_pct),
            "rss_mb": statistics.median(f("rss_kb")) / 1024,
            "bcast_peer_us": statistics.median(per_bcast_peer_us) if per_bcast_peer_us else float("nan"),
            "late": sum(1 for r in rs if float(r["sent"]) == 0),
            "received": statistics.median(f("received")), "sent": statistics.median(f("sent")),
            "passes": run.get("passes")}


def select_pass(args, sessions, backend="epoll"):
    """Median, least and most CPU µs of one wait pass; None when the backend
    cannot watch that many sessions (select above 1,018)."""
    node = os.path.join(os.path.abspath(args.bin_dir), "quorvel_bench_node")
    runs = []
    for _ in range(5):
        line = subprocess.run([node, "selectpass", "--sessions", str(sessions), "--passes", "20000",
                               "--backend", backend],
                              capture_output=True, text=True, timeout=120).stdout
        if not line.startswith("RESULT"):
            return None
        fields = dict(x.split("=", 1) for x in line.split()[1:])
        runs.append(float(fields["cpu_us"]))
    return statistics.median(runs), min(runs), max(runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--work-dir", default=None)
    parser.add_argument("--sizes", default="8,32,128")
    parser.add_argument("--topologies", default="mesh,ring2")
    parser.add_argument("--idle", type=float, default=5.0, help="idle window, s")
    parser.add_argument("--busy", type=float, default=3.0, help="broadcast window, s")
    parser.add_argument("--keep", action="store_true", help="keep the task directories")
    args = parser.parse_args()
    in_own_namespace()
    # 128 nodes in full mesh: 254 sessions each, and the launcher's pipes.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    args.work_dir = args.work_dir or tempfile.mkdtemp(prefix="quorvel-scale-")
    os.makedirs(args.work_dir, exist_ok=True)
    print("descriptor limit (ulimit -n) %d" % resource.getrlimit(resource.RLIMIT_NOFILE)[0])

    alone = run_layout(args, 1, "mesh")
    rss0 = summarize(alone)["rss_mb"] if alone else None
    rows = []
    for topology in args.topologies.split(","):
        for n in [int(x) for x in args.sizes.split(",")]:
            started = time.monotonic()
            run = run_layout(args, n, topology)
            if run is None:
                run = run_layout(args, n, topology)  # once more: a port taken meanwhile, say
            if run is None:
                rows.append((topology, n, None))
                continue
            s = summarize(run)
            rows.append((topology, n, s))
            print("  %s N=%d done in %.0f s: %s" % (topology, n, time.monotonic() - started, s), file=sys.stderr)

    print()
    print("| topology | N | peers listed | sessions | est. | threads | last start → all heard s | idle CPU % of a core "
          "(max node) | RSS MB | RSS per session KB | CPU per broadcast per peer µs | units received per node |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for topology, n, s in rows:
        if s is None:
            print("| %s | %d | n/a |" % (topology, n))
            continue
        per_session = "" if rss0 is None or not s["sessions"] else "%.1f" % (
            (s["rss_mb"] - rss0) * 1024 / s["sessions"])
        print("| %s | %d | %d | %d | %d | %d | %.3f | %.3f (%.3f) | %.1f | %s | %.1f | %.0f |" % (
            topology, n, s["peers"], s["sessions"], s["established"], s["threads"], s["heard_s"], s["idle_pct"],
            s["idle_pct_max"], s["rss_mb"], per_session, s["bcast_peer_us"], s["received"]))
    if rss0 is not None:
        print("\nA node with no sessions: RSS %.1f MB." % rss0)
    pass_us = {}
    print("\n| wait pass over | select µs | epoll µs | poll µs |")
    print("|---|---|---|---|")
    for sessions in (2, 254, 2000):
        cells = []
        for backend in ("select", "epoll", "poll"):
            figure = select_pass(args, sessions, backend)
            if backend == "epoll" and figure is not None:
                pass_us[sessions] = figure[0]
            cells.append("n/a" if figure is None else "%.2f [%.2f–%.2f]" % figure)
        print("| %d sessions | %s |" % (sessions, " | ".join(cells)))
    # The pass's share of a node while all broadcast: passes per second
    # (counted) times the cost of one pass over the node's sessions
    # (interpolated between the two timed set sizes).
    # A readable socket costs the reactor two receive calls on Linux (a
    # peek, then the discard of what it saw).
    reads_per_socket = 2 if sys.platform.startswith("linux") else 1
    print("\n| topology | N | sessions | select passes per node per s | receive calls per node per s | "
          "units per socket served | select's share of a core | node's CPU in the window, % of a core |")
    print("|---|---|---|---|---|---|---|---|")
    for topology, n, s in rows:
        if s is None or not s.get("passes"):
            continue
        p = s["passes"]
        k = (s["sessions"] - 2) / (254 - 2)
        one_pass = pass_us[2] + k * (pass_us[254] - pass_us[2])
        served = p["recv_per_s"] / reads_per_socket
        per_recv = s["received"] / args.busy / served if served else float("nan")
        node_pct = s["bcast_peer_us"] * s["peers"] * 100 / 1e4 + s["idle_pct"]
        print("| %s | %d | %d | %.0f | %.0f | %.2f | %.1f %% | %.1f %% |" % (
            topology, n, s["sessions"], p["select_per_s"], p["recv_per_s"], per_recv,
            p["select_per_s"] * one_pass / 1e4, node_pct))
    print("load average %s; %d cores" % (" ".join("%.1f" % x for x in os.getloadavg()), os.cpu_count()))


if __name__ == "__main__":
    main()
