#!/usr/bin/env python3
"""Island-model demo: several optimiser processes (islands) that trade their
best solutions over libquorvel, against the same islands run alone.

For each of --repeats paired seeds it runs the islands once cooperating
(migrants travel along the topology's edges) and once isolated (same seeds,
same evaluation budget, no network), then prints per mode the median and
spread of the best-of-islands result, how often cooperation won, and an
exact paired sign test and Wilcoxon signed-rank p-value. Every run goes to
results.json and the median convergence with its band to convergence.png.

Islands: --engine de (the C++ DE island), pagmo (pagmo2 algorithms), deap
(a DEAP genetic algorithm in Python) or mixed (all three in one network).
A migrant is the decision vector with its fitness as the last value; the
receiver takes that fitness unless --reevaluate is given.

Cooperative runs depend on when migrants arrive, so they are not
reproducible run to run even with the same seed; isolated runs are. The
repeats, not one run, carry the claim.

The islands are laid out by quorvel-run (tools/quorvel-run): on this
machine with --local, or with --slurm across the hosts of the Slurm
allocation the demo runs in (srun -n ISLANDS quorvel-run ...), which prints
the same table.
"""

# (The docstring above is what --help prints.)
#
# Files: this launcher and its table; island_runs.py runs one mode of one
# repeat; island_task.py starts one island in its task directory;
# comparison.py holds the statistics and plot.py the convergence plot.
#
# Standard library only. Every wait is bounded; on any exit the launcher
# stops the processes it started (and only those).

import argparse
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))
import comparison  # noqa: E402
import plot  # noqa: E402
from island_runs import Island, Run, heard_from, island_result, python_with, run_problems  # noqa: E402,E501

TARGETS = {"de": "quorvel_island", "pagmo": "quorvel_pagmo_island"}
PYTHON_ISLAND = HERE / "island.py"
DEAP_ISLAND = REPO / "examples" / "deap" / "deap_island.py"
ENGINES = ("de", "pagmo", "deap", "mixed")
MIXED_CYCLE = ("de", "pagmo", "deap")
PAGMO_ALGORITHMS = ("sade", "de1220", "pso", "cmaes", "xnes")
PAGMO_MINIMUM_POPULATION = {"sade": 7, "de1220": 7, "cmaes": 5}
FUNCTIONS = ("rosenbrock", "rastrigin", "rastrigin-sr", "ackley", "schwefel")
MAX_PAYLOAD_VALUES = 8185  # largest payload a peer accepts; one value is the fitness
BUILD_TIMEOUT = 1800
READY_TIMEOUT = 30.0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_EXCHANGE = 3


def log(text=""):
    print(text, flush=True)


# ---------------------------------------------------------------- building

def ensure_built(build_dir, engines):
    """Configures build_dir when it has no cache yet and brings the library
    and the island programs `engines` need up to date. Returns a map from
    engine to program."""
    build_dir = Path(build_dir)
    if not (build_dir / "CMakeCache.txt").exists():
        log("configuring %s" % build_dir)
        run_checked(["cmake", "-S", str(REPO), "-B", str(build_dir),
                     "-DQUORVEL_BUILD_TESTS=OFF", "-DQUORVEL_BUILD_EXAMPLES=ON",
                     "-DCMAKE_BUILD_TYPE=Release"])
    wanted = sorted({TARGETS[e] for e in engines if e in TARGETS})
    log("building %s in %s" % (", ".join(["quorvel"] + wanted), build_dir))
    run_checked(["cmake", "--build", str(build_dir), "--target", "quorvel"] + wanted
                + ["-j", str(min(os.cpu_count() or 2, 4))], quiet=True)
    programs = {}
    for engine in engines:
        if engine in TARGETS:
            sub = "pagmo" if engine == "pagmo" else "islands"
            path = build_dir / "examples" / sub / TARGETS[engine]
            if not path.exists():
                raise SystemExit("build finished but %s is missing%s" % (
                    path, " (is Debian's libpagmo-dev installed?)" if engine == "pagmo" else ""))
            programs[engine] = path
    return programs, build_dir / "libquorvel.so"


def run_checked(command, quiet=False):
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=BUILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise SystemExit("timed out after %ds: %s" % (BUILD_TIMEOUT, " ".join(command)))
    if result.returncode != 0 or not quiet:
        sys.stdout.write(result.stdout[-6000:])
    if result.returncode != 0:
        raise SystemExit("failed (%d): %s" % (result.returncode, " ".join(command)))


def island_kind(args, index):
    if args.python_island and index == args.islands - 1:
        return "python"
    if args.engine == "mixed":
        return MIXED_CYCLE[index % len(MIXED_CYCLE)]
    return args.engine


def island_algorithm(args, kind, index):
    if kind == "deap":
        return args.deap_algorithm
    if kind != "pagmo":
        return None
    algorithms = args.algorithm.split(",")
    return algorithms[index % len(algorithms)]


def island_command(args, programs, kind, index, seed, problem_seed, isolated):
    if kind == "python":
        command = [args.python, str(PYTHON_ISLAND)]
    elif kind == "deap":
        command = [args.deap_python, str(DEAP_ISLAND)]
    else:
        command = [str(programs[kind])]
    algorithm = island_algorithm(args, kind, index)
    if algorithm:
        command += ["--algorithm", algorithm]
    command += [
        "--function", args.function, "--dim", str(args.dim), "--evals", str(args.evals),
        "--problem-seed", str(problem_seed),
        "--pop", str(args.pop), "--seed", str(seed),
        "--migrate-every", str(args.migrate_every), "--migrants", str(args.migrants),
        "--progress-file", "progress.log",
        # bounds the wait for the peers to be heard from before starting
        "--barrier-timeout", str(READY_TIMEOUT),
        # bounds the wait for the neighbours to finish too: the whole run's
        "--finalize-timeout", str(args.timeout),
        "--log-level", str(args.log_level), "--eval-cost-us", repr(args.eval_cost_us),
    ]
    if args.reevaluate:
        command.append("--reevaluate")
    if isolated:
        command.append("--isolated")
    return command


def repeat_seeds(args, repeat):
    """The problem seed of a repeat and its islands' seeds, the same in
    both modes: the pairs of the comparison."""
    base = args.seed + repeat
    return base, [base * 1000 + index for index in range(args.islands)]


def port_block(args, run_number):
    """The base port of a run on this machine. Inside a port block that the
    test isolation reserved (QUORVEL_PORT_BASE/COUNT), successive runs walk
    it, so that no run meets the ports the previous one just closed;
    otherwise quorvel-run picks free ports (0)."""
    if args.base_port is not None:
        return args.base_port
    if args.slurm:
        return None
    base = int(os.environ.get("QUORVEL_PORT_BASE", "0"))
    count = int(os.environ.get("QUORVEL_PORT_COUNT", "0"))
    if base <= 0 or count < args.islands:
        return 0
    slots = count // args.islands
    return base + (run_number % slots) * args.islands


def make_run(args, programs, run_dir, mode, repeat):
    isolated = mode == "isolated"
    problem_seed, seeds = repeat_seeds(args, repeat)
    islands = []
    for index in range(args.islands):
        kind = island_kind(args, index)
        command = island_command(args, programs, kind, index, seeds[index], problem_seed,
                                 isolated)
        islands.append(Island(index, kind, command))
    directory = run_dir / ("repeat-%02d" % repeat) / mode
    run_number = 2 * repeat + (1 if isolated else 0)
    return Run(directory, islands, isolated, args.topology, "slurm" if args.slurm else "local",
               port_block(args, run_number), args.python)


# ---------------------------------------------------------------- results

def run_repeat(args, programs, run_dir, repeat, runs):
    """One cooperative and one isolated run on the seeds of `repeat`."""
    record = {"repeat": repeat}
    problem_seed, seeds = repeat_seeds(args, repeat)
    record["problem_seed"] = problem_seed
    record["seeds"] = seeds
    modes = ["cooperative"] + ([] if args.no_isolated else ["isolated"])
    for mode in modes:
        run = make_run(args, programs, run_dir, mode, repeat)
        runs.append(run)
        label = "%d/%d %s" % (repeat + 1, args.repeats, mode)
        run.execute(args.timeout, log, label, args.repeats == 1)
        results = [island_result(i) for i in run.islands]
        phase = {"wall": run.wall, "islands": results, "launcher_status": run.launcher_status,
                 "best": min(r["best"] for r in results), "problems": run_problems(run, results)}
        starts = [r["go_ns"] for r in results if r["go_ns"] is not None]
        if len(starts) == len(results) and run.placement == "local":
            # One machine, one clock: how far apart the barrier let them go.
            phase["start_spread_ms"] = (max(starts) - min(starts)) / 1e6
        if mode == "cooperative":
            heard = heard_from(run.islands)
            phase["heard_from"] = {str(k): v for k, v in heard.items()}
            phase["missing_neighbours"] = {
                str(r["index"]): sorted(set(r["hears_from"] or []) - set(heard[r["index"]]))
                for r in results}
        record[mode] = phase
    return record


def fmt(value):
    return "%11.4e" % value if math.isfinite(value) else "%11s" % value


def evals_text(value):
    return "%d" % value if math.isfinite(value) else "never"


def print_table(args, records):
    log()
    kinds = sorted({r["kind"] for r in records[0]["cooperative"]["islands"]})
    if "pagmo" in kinds:
        kinds[kinds.index("pagmo")] = "pagmo %s" % args.algorithm
    if "deap" in kinds:
        kinds[kinds.index("deap")] = "deap %s" % args.deap_algorithm
    log("%s, dimension %d, %d evaluations per island, %d islands (%s; %s), %d repeat%s" % (
        args.function, args.dim, args.evals, args.islands, ", ".join(kinds), args.topology,
        args.repeats, "" if args.repeats == 1 else "s"))
    log("migrants %s; migration every %d generations, best + %d member%s" % (
        "are re-evaluated by the receiver (--reevaluate)" if args.reevaluate
        else "carry their fitness (not re-evaluated)",
        args.migrate_every, args.migrants, "" if args.migrants == 1 else "s"))
    log()
    header = "%-7s %-12s %11s %11s %7s %9s %9s" % (
        "repeat", "seeds", "cooperative", "isolated", "winner", "sent", "received")
    log(header)
    log("-" * len(header))
    for r in records:
        coop = r["cooperative"]
        iso = r.get("isolated")
        c, i = coop["best"], iso["best"] if iso else math.nan
        winner = "-" if not iso else ("coop" if c < i else "iso" if c > i else "tie")
        log("%-7d %-12s %s %s %7s %9d %9d" % (
            r["repeat"] + 1, "%d.." % r["seeds"][0], fmt(c), fmt(i), winner,
            sum(x["sent"] for x in coop["islands"]), sum(x["received"] for x in coop["islands"])))
    log()
    coop_values = [r["cooperative"]["best"] for r in records]
    iso_values = [r["isolated"]["best"] for r in records if "isolated" in r]
    header = "%-12s %11s %11s %11s %11s %11s" % (
        "best of isl.", "median", "q1", "q3", "min", "max")
    log(header)
    log("-" * len(header))
    for mode, values in (("cooperative", coop_values), ("isolated", iso_values)):
        if values:
            s = comparison.summary(values)
            log("%-12s %s %s %s %s %s" % (mode, fmt(s["median"]), fmt(s["q1"]), fmt(s["q3"]),
                                          fmt(s["min"]), fmt(s["max"])))
    if not iso_values:
        return None
    stats = comparison.compare(coop_values, iso_values)
    log()
    log("cooperation won %d of %d paired seeds (%d lost, %d tied); "
        "sign test p = %.3g, Wilcoxon signed-rank p = %.3g" % (
            stats["wins"], stats["repeats"], stats["losses"], stats["ties"], stats["sign_p"],
            stats["wilcoxon_p"]))
    log("median of log10(cooperative / isolated) = %+.2f orders of magnitude"
        % stats["median_log10_ratio"])
    pairs = [r for r in records if "isolated" in r]
    speed = comparison.time_to_target(
        [(r["cooperative"]["best"], [i["history"] for i in r["cooperative"]["islands"]])
         for r in pairs],
        [(r["isolated"]["best"], [i["history"] for i in r["isolated"]["islands"]])
         for r in pairs])
    log("evaluations of the whole archipelago (sum over its islands) until the best of the "
        "islands reached %.4g (the worse upper quartile), median: cooperative %s, isolated %s;"
        % (speed["target"], evals_text(speed["cooperative_median"]),
           evals_text(speed["isolated_median"])))
    log("  cooperation got there first in %d of %d pairs (%d later, %d tied); "
        "sign test p = %.3g" % (speed["faster"], len(pairs), speed["slower"], speed["ties"],
                                 speed["sign_p"]))
    stats["time_to_target"] = speed
    verdict = comparison.verdict(stats)
    log("verdict: %s" % verdict)
    log("(cooperative runs depend on when migrants arrive and differ run to run even with "
        "the same seeds; isolated runs are reproducible)")
    stats["verdict"] = verdict
    return stats


# ---------------------------------------------------------------- main

HELP_EPILOG = """\
progress lines: the best fitness so far of every island (i0, i1, ...);
  * marks an island that has spent its budget.
exit status: 0 when every island ran cleanly; 1 when an island failed or
  did not finish; 2 for settings refused before anything starts; 3 when an
  island of a cooperative run received nothing (or, with
  --require-migration, missed a neighbour). The cause is printed.
files: runs/<timestamp>/ (or --run-dir) holds results.json, the plot and
  per run and island its task directory with progress.log and output.log.
"""


def topology_choice(text):
    if text in ("mesh", "ring", "ring2"):
        return text
    parts = text.split(":")
    if parts[0] == "random" and len(parts) in (2, 3) and all(x.isdigit() for x in parts[1:]):
        return text
    raise argparse.ArgumentTypeError(
        "unknown topology %r: use mesh, ring, ring2 or random:K[:SEED]" % text)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="demo.sh", description=__doc__, epilog=HELP_EPILOG,
        formatter_class=type("Formatter", (argparse.RawDescriptionHelpFormatter,
                                           argparse.ArgumentDefaultsHelpFormatter), {}))
    p.add_argument("--engine", choices=ENGINES, default="de",
                   help="kind of island: de (C++ DE), pagmo (pagmo2), deap (DEAP GA in Python), "
                        "mixed (de, pagmo and deap in turn)")
    p.add_argument("--algorithm", default="sade",
                   help="pagmo algorithm(s) for pagmo islands, comma-separated to give the "
                        "islands different ones in turn (%s)" % ", ".join(PAGMO_ALGORITHMS))
    p.add_argument("--deap-algorithm", choices=("ga", "cma"), default="ga",
                   help="algorithm of the DEAP islands: ga (a real-coded genetic algorithm) "
                        "or cma (DEAP's CMA-ES, which takes migrants into its update)")
    p.add_argument("--islands", type=int, default=4, help="number of islands")
    p.add_argument("--topology", type=topology_choice, default="ring2",
                   help="who lists whom, as quorvel-run lays it out: mesh (all others), ring "
                        "(its successor only, so an island hears from its predecessor alone), "
                        "ring2 (both neighbours), random:K[:SEED] (K islands drawn from a "
                        "seed all share; an island hears from those that drew it)")
    p.add_argument("--repeats", type=int, default=20,
                   help="paired seeds: each runs once cooperative and once isolated")
    p.add_argument("--function", choices=FUNCTIONS, default="rosenbrock",
                   help="objective to minimise; rastrigin-sr is Rastrigin shifted and rotated "
                        "by the repeat's seed")
    p.add_argument("--dim", type=int, default=30, help="number of decision variables")
    p.add_argument("--evals", type=int, default=200000, help="evaluation budget per island")
    p.add_argument("--pop", type=int, default=40, help="population size per island")
    p.add_argument("--seed", type=int, default=1,
                   help="repeat r uses problem seed SEED+r and island seeds 1000*(SEED+r)+i")
    p.add_argument("--migrate-every", type=int, default=30,
                   help="generations between exchanges")
    p.add_argument("--migrants", type=int, default=1,
                   help="random members sent as candidates at each exchange, besides the best")
    p.add_argument("--reevaluate", action="store_true",
                   help="receivers evaluate migrants instead of taking the fitness they carry")
    p.add_argument("--eval-cost-us", type=float, default=0.0,
                   help="simulated extra cost of one evaluation, in microseconds")
    p.add_argument("--python-island", action="store_true",
                   help="make the last island the Python DE island (examples/islands/island.py)")
    p.add_argument("--no-isolated", action="store_true",
                   help="skip the isolated runs (and the comparison)")
    p.add_argument("--no-plot", action="store_true", help="do not draw convergence.png")
    p.add_argument("--build-dir", default=str(REPO / "build-demo"),
                   help="where the library and island programs are built (Release)")
    p.add_argument("--island-exe", help="use this C++ DE island program and do not build")
    p.add_argument("--pagmo-exe", help="use this pagmo island program and do not build")
    p.add_argument("--library", help="libquorvel.so for the Python islands (with --island-exe)")
    p.add_argument("--run-dir", help="where runs and results go (default: runs/<timestamp>); "
                   "with --slurm it must be on a file system every host sees")
    p.add_argument("--slurm", action="store_true",
                   help="run the islands across the hosts of the current Slurm allocation "
                        "(inside salloc or sbatch): srun -n ISLANDS quorvel-run ...")
    p.add_argument("--base-port", type=int,
                   help="first port of the islands (default: free ports on this machine; "
                        "quorvel-run's default under --slurm)")
    p.add_argument("--timeout", type=float, default=300.0,
                   help="seconds one run may take before its islands are stopped")
    p.add_argument("--log-level", type=int, default=1, choices=range(6),
                   help="the library's log threshold in every island (0 none .. 5 verbose)")
    p.add_argument("--require-migration", action="store_true",
                   help="fail unless every island heard from every island that lists it")
    args = p.parse_args(argv)
    if args.islands < 1 or args.dim < 1 or args.evals < 1 or args.pop < 4 or args.repeats < 1:
        p.error("need --islands >= 1, --dim >= 1, --evals >= 1, --pop >= 4, --repeats >= 1")
    if args.migrate_every < 1:
        p.error("--migrate-every must be at least 1 generation (to switch migration off, "
                "use --islands 1 or compare with the isolated runs)")
    if args.migrants < 0:
        p.error("--migrants must be 0 or more")
    if args.dim > MAX_PAYLOAD_VALUES - 1:
        p.error("--dim %d does not fit a payload: a migrant is the decision vector plus its "
                "fitness, and a payload holds at most %d values, so --dim <= %d" % (
                    args.dim, MAX_PAYLOAD_VALUES, MAX_PAYLOAD_VALUES - 1))
    if args.topology.startswith("random:") and int(args.topology.split(":")[1]) >= args.islands:
        p.error("--topology %s needs K below the number of islands (%d)" % (
            args.topology, args.islands))
    if args.slurm and not os.environ.get("SLURM_JOB_ID"):
        p.error("--slurm runs inside a Slurm allocation: start it under salloc or sbatch "
                "(for example: salloc -N 3 ./scripts/demo.sh --slurm)")
    if args.slurm and shutil.which("srun") is None:
        p.error("--slurm needs srun on PATH")
    unknown = [a for a in args.algorithm.split(",") if a not in PAGMO_ALGORITHMS]
    if unknown:
        p.error("unknown pagmo --algorithm %s (known: %s)" % (
            ", ".join(unknown), ", ".join(PAGMO_ALGORITHMS)))
    if args.engine in ("pagmo", "mixed"):
        needs = max(PAGMO_MINIMUM_POPULATION.get(a, 4) for a in args.algorithm.split(","))
        if args.pop < needs:
            p.error("--pop %d is too small for pagmo's %s: it needs at least %d" % (
                args.pop, args.algorithm, needs))
        if args.evals < needs:
            # The pagmo island refuses it too, but only once started.
            p.error("--evals %d is too small for pagmo's %s: it needs at least %d" % (
                args.evals, args.algorithm, needs))
    return args


def default_run_dir():
    root = REPO / "runs"
    try:
        root.mkdir(exist_ok=True)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        run_dir = root / stamp
        suffix = 1
        while run_dir.exists():
            run_dir = root / ("%s-%d" % (stamp, suffix))
            suffix += 1
        return run_dir
    except OSError:
        return Path(tempfile.mkdtemp(prefix="quorvel-islands-"))


def engines_needed(args):
    kinds = {island_kind(args, i) for i in range(args.islands)}
    return kinds


def find_programs(args, kinds):
    """The island programs and the library: the ones given on the command
    line, or built in --build-dir when none is given."""
    native = {k for k in kinds if k in TARGETS}
    given = {k: v for k, v in (("de", args.island_exe), ("pagmo", args.pagmo_exe)) if v}
    if not given:
        return ensure_built(Path(args.build_dir).resolve(), native)
    missing = sorted(native - set(given))
    if missing:
        raise SystemExit("error: --engine %s needs the %s island program too (give it, or "
                         "give no program so that the demo builds them)" % (
                             args.engine, ", ".join(missing)))
    library = Path(args.library).resolve() if args.library else None
    programs = {k: Path(v).resolve() for k, v in given.items()}
    for program in programs.values():
        if not os.access(program, os.X_OK):
            log("error: no island program at %s" % program)
            raise SystemExit(EXIT_USAGE)
    return programs, library


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    kinds = engines_needed(args)
    args.python = sys.executable
    args.deap_python = None
    if "deap" in kinds:
        args.deap_python = python_with("deap")
        if args.deap_python is None:
            log("error: no python3 here can import DEAP (Debian: apt-get install python3-deap; "
                "it is seen by /usr/bin/python3)")
            return EXIT_USAGE
    programs, library = find_programs(args, kinds)
    run_dir = Path(args.run_dir).resolve() if args.run_dir else default_run_dir()
    run_dir.mkdir(parents=True, exist_ok=True)
    log("run directory: %s" % run_dir)
    log("progress: best fitness so far per island; * = the island has spent its budget")

    if library is not None:
        # The Python islands' binding finds the library through this; the
        # islands inherit it through quorvel-run.
        os.environ["QUORVEL_LIBRARY"] = str(library)

    runs = []

    def stop_all(*_):
        for run in runs:
            if run.process is not None and run.process.poll() is None:
                run.stop()
        raise SystemExit(130)

    signal.signal(signal.SIGTERM, stop_all)
    records = []
    try:
        for repeat in range(args.repeats):
            records.append(run_repeat(args, programs, run_dir, repeat, runs))
    except KeyboardInterrupt:
        stop_all()

    stats = print_table(args, records)
    spreads = [r[m]["start_spread_ms"] for r in records for m in ("cooperative", "isolated")
               if "start_spread_ms" in r.get(m, {})]
    if spreads:
        log("start barrier: the islands of a run started at most %.3f ms apart (median %.3f ms)"
            % (max(spreads), sorted(spreads)[len(spreads) // 2]))

    problems = []
    for r in records:
        for mode in ("cooperative", "isolated"):
            for line in r.get(mode, {}).get("problems", []):
                problems.append("repeat %d %s: %s" % (r["repeat"] + 1, mode, line))
    silent, partial = [], []
    for r in records:
        coop = r["cooperative"]
        for island in coop["islands"]:
            expected = island["hears_from"] or []
            if expected and island["received"] == 0:
                silent.append("repeat %d: island %d received nothing (it should hear from "
                              "%s)" % (r["repeat"] + 1, island["index"],
                                       ", ".join(map(str, expected))))
            missing = coop["missing_neighbours"][str(island["index"])]
            if missing:
                partial.append("repeat %d: island %d heard nothing from island(s) %s" % (
                    r["repeat"] + 1, island["index"], ", ".join(map(str, missing))))

    results = {
        "args": {k: v for k, v in vars(args).items()},
        "migrants": "reevaluated" if args.reevaluate else "fitness",
        "comparison": stats,
        "repeats": records,
        "clean": not problems,
        "exchanged": not silent,
        "migrated": not silent and not partial,
        "problems": problems + silent,
    }
    # Strict JSON: null, not NaN or Infinity, for what never happened.
    (run_dir / "results.json").write_text(
        json.dumps(comparison.json_safe(results), indent=1, allow_nan=False))
    log("results: %s" % (run_dir / "results.json"))
    if not args.no_plot:
        title = "%s, dim %d, %d islands (%s), median of %d repeats" % (
            args.function, args.dim, args.islands, args.topology, args.repeats)
        modes = {mode: [[i["history"] for i in r[mode]["islands"]] for r in records if mode in r]
                 for mode in ("cooperative", "isolated")}
        png = plot.write_plot(run_dir, title, args.evals, modes, log)
        if png:
            log("convergence plot: %s" % png)
    if problems:
        log()
        log("FAILED: some island did not run cleanly:")
        for line in problems:
            log("  " + line)
        return EXIT_FAILED
    if silent:
        log()
        log("FAILED: nothing was exchanged in a cooperative run:")
        for line in silent:
            log("  " + line)
        return EXIT_NO_EXCHANGE
    if partial:
        log()
        for line in partial:
            log(("FAILED: " if args.require_migration else "warning: ") + line)
        if args.require_migration:
            return EXIT_NO_EXCHANGE
    return 0


if __name__ == "__main__":
    sys.exit(main())
