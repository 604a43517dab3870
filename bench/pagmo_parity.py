#!/usr/bin/env python3
"""pagmo2's own archipelago against the same islands as processes linked by
libquorvel, side by side on this machine.

Per configuration (algorithm, problem, number of islands N) and paired seed:
- pagmo: quorvel_bench_archipelago, N thread_islands on pagmo's ring,
  broadcast migration, select_best{1} and fair_replace{1};
- after: N processes of examples/pagmo (quorvel::pagmo::migration with the
  same default policies) laid out by quorvel-run --local N --topology ring2
  (the same ring: each island hears from both neighbours), the native
  launcher unless --launcher python;
- before (with --before PROGRAM): the same N processes of an older island
  program, for the figures before a change.
Same problem code, seeds (island i of seed s: 1000 * s + i, problem seed s),
population 40, --gen generations a round, budget 40 + rounds * 40 * gen
evaluations per island. The rounds are chosen per configuration so that
pagmo's run takes about --seconds (calibrated once, printed).

Reported per configuration: median and interquartile range of the best of
the islands at the end, the exact two-sided Wilcoxon signed-rank p-value of
the paired log10 differences against pagmo, how often the processes ended
better / worse, and the wall time: whole runs as a user sees them
(program start to exit; for the processes the launcher's) as the median of
the per-seed ratios to pagmo's. Runs go one at a time (each uses N cores);
the order of the sides rotates from seed to seed. "start" is the median
over seeds of how long after the launch the last island began evolving
(its first progress line; islands that do not stamp it count 0).

Run it through tests/support/isolated, so that other tests on the machine
cannot reach its nodes (and it none of theirs):

    tests/support/isolated python3 bench/pagmo_parity.py [--rounds 100] [--before PROGRAM]
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "examples" / "islands"))
import comparison  # noqa: E402

POP = 40
RUN_TIMEOUT = 600
# quorvel-run under the system's interpreter, as on Debian, where python3
# is /usr/bin/python3 (a pyenv shim first on PATH adds a tenth of a second).
LAUNCHER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def timed(command, **kwargs):
    started = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=RUN_TIMEOUT, **kwargs)
    wall = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (command[:3], done.returncode,
                                                   done.stdout[-3000:]))
    return done.stdout, wall


def run_pagmo(args, config, seed, rounds):
    algorithm, function, islands = config
    out, wall = timed([str(args.archipelago), "--algorithm", algorithm, "--function", function,
                       "--dim", str(args.dim), "--problem-seed", str(seed), "--pop", str(POP),
                       "--gen", str(args.gen), "--rounds", str(rounds), "--islands", str(islands),
                       "--seed", str(1000 * seed)])
    fields = dict(item.split("=") for item in re.search(r"^archipelago (.*)$", out, re.M)
                  .group(1).split())
    return {"best": float(fields["best"]), "wall": wall, "evolve": float(fields["seconds"])}


def run_processes(args, program, config, seed, rounds, work):
    algorithm, function, islands = config
    evals = POP + rounds * POP * args.gen
    island = ["--algorithm", algorithm, "--function", function, "--dim", str(args.dim),
              "--problem-seed", str(seed), "--evals", str(evals), "--pop", str(POP),
              "--migrate-every", str(args.gen), "--migrants", "1", "--progress-file",
              "progress.log", "--expect-peers", "2", "--expect-outbound", "2",
              "--log-level", "0"]
    # Each task gets the seed of its island: 1000 * seed + task.
    task = ["/bin/sh", "-c", 'exec "$0" --seed $((%d + QUORVEL_TASK)) "$@"' % (1000 * seed),
            str(program)] + island
    shutil.rmtree(work, ignore_errors=True)
    command = args.launcher + ["--local", str(islands), "--topology", "ring2", "--workdir",
                               str(work)]
    if os.environ.get("QUORVEL_PORT_BASE"):
        command += ["--base-port", os.environ["QUORVEL_PORT_BASE"]]
    launched = time.time()
    _, wall = timed(command + ["--"] + task)
    best, seconds, started = math.inf, 0.0, 0.0
    for index in range(islands):
        text = (work / "local" / str(index) / "progress.log").read_text()
        fields = dict(item.split("=", 1) for item in
                      re.search(r"^island summary (.*)$", text, re.M).group(1).split())
        best = min(best, float(fields["best"]))
        seconds = max(seconds, float(fields["seconds"]))
        first = re.search(r"^island progress .* t=(\S+)$", text, re.M)
        if first:  # the first progress line is written as evolving starts
            started = max(started, float(first.group(1)) - launched)
    return {"best": best, "wall": wall, "evolve": seconds, "all_evolving_after": started}


def calibrate(args, config):
    """Rounds for which pagmo's whole run takes about --seconds: scaled from
    a short run's evolution time, then once more from a run of that
    length."""
    rounds = 50
    for _ in range(2):
        run = run_pagmo(args, config, 0, rounds)
        rounds = max(50, int(round(rounds * (args.seconds - (run["wall"] - run["evolve"]))
                                   / max(run["evolve"], 1e-3))))
    return rounds


def quartiles(values):
    s = comparison.summary(values)
    return s["median"], s["q1"], s["q3"]


def compare(results, side):
    pagmo = [r["pagmo"]["best"] for r in results]
    other = [r[side]["best"] for r in results]
    differences = [comparison.log_difference(o, p) for o, p in zip(other, pagmo)]
    ratios = [r[side]["wall"] / r["pagmo"]["wall"] for r in results]
    return {
        "median": quartiles(other),
        "better": sum(1 for o, p in zip(other, pagmo) if o < p),
        "worse": sum(1 for o, p in zip(other, pagmo) if o > p),
        "wilcoxon_p": comparison.wilcoxon_signed_rank(differences),
        "wall_ratio": quartiles(ratios),
        "wall": quartiles([r[side]["wall"] for r in results]),
        "all_evolving_after": quartiles([r[side]["all_evolving_after"] for r in results]),
    }


def table(configs, summaries, sides):
    lines = []
    header = "%-7s %-13s %2s %6s | %-31s | %s" % (
        "alg", "problem", "N", "rounds", "pagmo median [q1, q3]   wall",
        " | ".join("%-6s median [q1, q3]  better/worse  Wilcoxon p  wall ratio [q1, q3] start"
                   % s for s in sides))
    lines.append(header)
    lines.append("-" * len(header))
    for config in configs:
        key = "%s/%s/%d" % config
        s = summaries[key]
        m, q1, q3 = s["pagmo"]["median"]
        row = "%-7s %-13s %2d %6d | %8.3g [%8.3g, %8.3g] %5.2fs" % (
            config[0], config[1], config[2], s["rounds"], m, q1, q3, s["pagmo"]["wall"][0])
        for side in sides:
            c = s[side]
            m, q1, q3 = c["median"]
            r, r1, r3 = c["wall_ratio"]
            row += " | %8.3g [%8.3g, %8.3g]  %2d/%-2d  %9.3g  %5.2f [%4.2f, %4.2f] %4.0fms" % (
                m, q1, q3, c["better"], c["worse"], c["wilcoxon_p"], r, r1, r3,
                1000 * c["all_evolving_after"][0])
        lines.append(row)
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=str(REPO / "build-bench"),
                   help="where bench/ is built (the programs are brought up to date first)")
    p.add_argument("--no-build", action="store_true", help="use the programs as they are")
    p.add_argument("--jobs", type=int, default=6, help="parallel compile jobs")
    p.add_argument("--before", help="an older pagmo island program to measure as well")
    p.add_argument("--seeds", type=int, default=20)
    p.add_argument("--algorithms", default="sade,de1220")
    p.add_argument("--functions", default="rosenbrock,rastrigin-sr")
    p.add_argument("--islands", default="4,8")
    p.add_argument("--dim", type=int, default=30)
    p.add_argument("--gen", type=int, default=30, help="generations a round")
    p.add_argument("--seconds", type=float, default=1.2,
                   help="how long pagmo's run is made to take")
    p.add_argument("--rounds", type=int,
                   help="rounds for every configuration instead of calibrating to --seconds")
    p.add_argument("--json", help="write every run's figures here")
    p.add_argument("--launcher", choices=("native", "python"), default="native",
                   help="the installed, native quorvel-run (default) or the Python launcher "
                        "tools/quorvel-run")
    args = p.parse_args(argv)
    build = Path(args.build_dir)
    if not args.no_build:
        # bench/ as its own project, as bench/run.sh builds it.
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(HERE), "-B", str(build),
                            "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "-j", str(args.jobs), "--target",
                        "quorvel_bench_archipelago", "quorvel_pagmo_island",
                        "quorvel_run_native"], check=True,
                       stdout=subprocess.DEVNULL)
    args.archipelago = build / "quorvel_bench_archipelago"
    after = build / "quorvel" / "examples" / "pagmo" / "quorvel_pagmo_island"
    native = build / "quorvel" / "tools" / "launcher" / "quorvel-run"
    args.launcher = ([str(native)] if args.launcher == "native" else
                     [LAUNCHER_PYTHON, str(REPO / "tools" / "quorvel-run")])
    for program in (args.archipelago, after, Path(args.launcher[-1])):
        if not program.exists():
            raise SystemExit("missing %s (is Debian's libpagmo-dev installed?)" % program)
    sides = ["after"] + (["before"] if args.before else [])
    programs = {"after": after, "before": Path(args.before).resolve() if args.before else None}
    configs = [(a, f, int(n)) for n in args.islands.split(",") for a in args.algorithms.split(",")
               for f in args.functions.split(",")]
    work = Path(tempfile.mkdtemp(prefix="quorvel-parity-"))
    figures, summaries = {}, {}
    try:
        for config in configs:
            key = "%s/%s/%d" % config
            rounds = args.rounds or calibrate(args, config)
            print("%s: %d rounds of %d generations (%d evaluations per island)" % (
                key, rounds, args.gen, POP + rounds * POP * args.gen), file=sys.stderr, flush=True)
            results = []
            for seed in range(1, args.seeds + 1):
                order = ["pagmo"] + sides
                shift = seed % len(order)
                result = {"seed": seed}
                for side in order[shift:] + order[:shift]:
                    if side == "pagmo":
                        result[side] = run_pagmo(args, config, seed, rounds)
                    else:
                        result[side] = run_processes(args, programs[side], config, seed, rounds,
                                                     work / "run")
                results.append(result)
            figures[key] = {"rounds": rounds, "runs": results}
            summaries[key] = {"rounds": rounds,
                              "pagmo": {"median": quartiles([r["pagmo"]["best"] for r in results]),
                                        "wall": quartiles([r["pagmo"]["wall"] for r in results])}}
            for side in sides:
                summaries[key][side] = compare(results, side)
            print(table([config], summaries, sides).splitlines()[-1], file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("final quality (best of the islands; lower is better) over %d paired seeds, and wall "
          "time of whole runs as a ratio to pagmo's (median of per-seed ratios); population %d, "
          "%d generations a round, dimension %d" % (args.seeds, POP, args.gen, args.dim))
    print(table(configs, summaries, sides))
    if args.json:
        Path(args.json).write_text(json.dumps(comparison.json_safe(
            {"summaries": summaries, "figures": figures}), indent=1, allow_nan=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
