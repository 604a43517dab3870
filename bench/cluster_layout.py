#!/usr/bin/env python3
"""How long a Slurm step of libquorvel nodes takes to come together: from
`srun` until every node has heard from all of its peers, on a real Slurm
cluster of network-namespace hosts on this machine (tests/cluster/
slurm_cluster.py), for several layouts and topologies.

Each run is `srun -N H -n H*T quorvel-run --topology X -- quorvel_probe`.
From the probe reports (one per task, CLOCK_REALTIME of this machine):
  started   srun -> the last node listening (Slurm's launch plus quorvel-run)
  heard     srun -> the last node having heard from all its senders
  mesh-up   the last node listening -> the last having heard all (the network)
  finished  srun -> srun returned (every node finalised and exited)
Each figure is the median over the repeats, with the spread (min-max).

Usage (root; it enters a network namespace of its own):
  bench/cluster_layout.py [--layout 3x3 --layout 8x16] [--topology mesh ...]
                          [--repeats 5] [--build-dir build] [--json FILE]
Nothing here is part of the test suite; no test asserts a timing.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "cluster"))
sys.path.insert(0, str(REPO / "tests" / "launcher"))

import launcher_module  # noqa: E402
import slurm_cluster  # noqa: E402

KERNEL_LIMITS = r"gc_thresh[23]|netdev_max_backlog|max_user_instances|threads-max|pid_max"


def enter_own_namespace():
    """Re-runs this script in a network namespace of its own (once)."""
    if os.environ.get("QUORVEL_BENCH_NETNS") == "1":
        return
    env = dict(os.environ, QUORVEL_BENCH_NETNS="1")
    command = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               sys.executable] + sys.argv
    os.execvpe("unshare", command, env)


def probe_program(build_dir):
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "quorvel_probe", "-j", "4"],
                   check=True, stdout=subprocess.DEVNULL)
    probe = Path(build_dir) / "tests" / "launcher" / "quorvel_probe"
    if not probe.exists():
        raise SystemExit("%s was not built" % probe)
    return probe


def one_run(cluster, hosts, per_host, topology, probe, scratch):
    ntasks = hosts * per_host
    workdir = tempfile.mkdtemp(dir=scratch)
    command = ["-N", str(hosts), "-n", str(ntasks), sys.executable, str(launcher_module.LAUNCHER),
               "--topology", topology, "--workdir", workdir, "--", str(probe), "--timeout", "120"]
    # A job that just ended may hold its hosts a moment longer; the step
    # would then queue, and the wait is Slurm's, not the launch's.
    cluster.wait_idle()
    start = time.time_ns()
    result = cluster.srun(command, cwd=workdir, timeout=300)
    finished = time.time_ns()
    if result.returncode != 0:
        raise SystemExit("srun failed (%d):\n%s" % (result.returncode, result.stdout[-3000:]))
    step = next(p for p in Path(workdir).iterdir() if p.is_dir())
    reports = [launcher_module.read_probe_report(step / str(t) / "probe.txt")
               for t in range(ntasks)]
    expected = launcher_module.expected_senders(topology, ntasks) if topology != "random" else None
    for report in reports:
        if report["status"] != 0 or (expected and report["heard"] != expected[report["task"]]):
            raise SystemExit("task %d: %s" % (report["task"], report))
    last_started = max(r["started_ns"] for r in reports)
    last_heard = max(r["heard_all_ns"] for r in reports)
    return {"started": (last_started - start) / 1e9, "heard": (last_heard - start) / 1e9,
            "mesh-up": (last_heard - last_started) / 1e9, "finished": (finished - start) / 1e9}


def summary(values):
    return "%.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layout", action="append", metavar="HxT",
                        help="hosts x tasks per host (default 3x3 and 8x16)")
    parser.add_argument("--topology", action="append", choices=["mesh", "ring2", "ring"],
                        help="default mesh and ring2")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    layouts = [tuple(int(n) for n in text.split("x")) for text in (args.layout or ["3x3", "8x16"])]
    topologies = args.topology or ["mesh", "ring2"]

    if os.geteuid() != 0:
        raise SystemExit("needs root: the hosts are network namespaces")
    enter_own_namespace()
    probe = probe_program(args.build_dir)
    limits = subprocess.run(["sysctl", "-a", "-r", KERNEL_LIMITS], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout
    print("kernel limits:\n  " + "\n  ".join(limits.split("\n")).rstrip(), flush=True)

    rows, raw = [], []
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-cluster-") as scratch:
        for hosts, per_host in layouts:
            with slurm_cluster.Cluster(hosts=hosts, cpus=per_host) as cluster:
                for topology in topologies:
                    one_run(cluster, hosts, per_host, topology, probe, scratch)  # warm-up
                    runs = [one_run(cluster, hosts, per_host, topology, probe, scratch)
                            for _ in range(args.repeats)]
                    row = {"layout": "%dx%d" % (hosts, per_host), "tasks": hosts * per_host,
                           "topology": topology, "runs": runs}
                    raw.append(row)
                    rows.append(["%d x %d" % (hosts, per_host), str(hosts * per_host), topology] +
                                [summary([r[k] for r in runs])
                                 for k in ("started", "heard", "mesh-up", "finished")])
                    print("  ".join(rows[-1]), flush=True)

    header = ["hosts x tasks", "tasks", "topology", "srun->all started s", "srun->all heard s",
              "started->heard s", "srun->returned s"]
    print("\n| " + " | ".join(header) + " |\n|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print("\nmedian (min-max) of %d runs each, after one warm-up run" % args.repeats)
    if args.json:
        Path(args.json).write_text(json.dumps(raw, indent=1))


if __name__ == "__main__":
    main()
