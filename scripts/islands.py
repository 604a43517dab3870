#!/usr/bin/env python3
"""Island-model demo: several optimiser processes that share their best
solutions over libquorvel, against the same processes run alone.

Builds the library and the island program when needed, gives every island a
working directory with its quorvel.ini and node list (ring or full mesh on
127.0.0.1, free ports), runs the islands cooperatively with live progress,
finalises them together, runs them again isolated (same seeds, same
evaluation budget), prints a comparison table and draws a convergence plot
with gnuplot.

Standard library only. Every wait is bounded; on any exit the launcher stops
the processes it started (and only those).
"""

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

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "python"))
from free_ports import free_ports  # noqa: E402
ISLAND_TARGET = "quorvel_island"
LIBRARY_TARGET = "quorvel"
BUILD_TIMEOUT = 900
READY_TIMEOUT = 30.0
FINALIZE_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
PLOT_TIMEOUT = 60
PLOT_FLOOR = 1e-12  # fitness values are drawn on a log scale; 0 is drawn here


def log(text=""):
    print(text, flush=True)


# ---------------------------------------------------------------- building

def ensure_built(build_dir):
    """Configures build_dir when it has no cache yet and brings the library
    and the island program up to date. Returns (island program, library)."""
    build_dir = Path(build_dir)
    if not (build_dir / "CMakeCache.txt").exists():
        log("configuring %s" % build_dir)
        run_checked(["cmake", "-S", str(REPO), "-B", str(build_dir),
                     "-DQUORVEL_BUILD_TESTS=OFF", "-DQUORVEL_BUILD_EXAMPLES=ON",
                     "-DCMAKE_BUILD_TYPE=Release"])
    run_checked(["cmake", "--build", str(build_dir), "--target", LIBRARY_TARGET, ISLAND_TARGET,
                 "-j", str(os.cpu_count() or 2)], quiet=True)
    island = build_dir / "examples" / "islands" / ISLAND_TARGET
    library = build_dir / "libquorvel.so"
    if not island.exists() or not library.exists():
        raise SystemExit("build finished but %s or %s is missing" % (island, library))
    return island, library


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


# ---------------------------------------------------------------- topology

def peers_of(index, count, topology):
    """The islands that island `index` opens sessions to (its node list)."""
    if count < 2:
        return []
    if topology == "mesh":
        return [j for j in range(count) if j != index]
    return sorted({(index - 1) % count, (index + 1) % count} - {index})


def senders_to(index, count, topology):
    """The islands whose node lists name `index`: the ones it hears from."""
    return [j for j in range(count) if index in peers_of(j, count, topology)]


def write_node_config(directory, port, peer_ports):
    (directory / "quorvel.ini").write_text(
        "[general]\nnode-file = nodes.txt\n\n"
        "[network]\nbind-address = 127.0.0.1\nbind-port = %d\n" % port)
    # No newline after the last record: every line of a node list is a node.
    (directory / "nodes.txt").write_text("\n".join("127.0.0.1:%d" % p for p in peer_ports))


# ---------------------------------------------------------------- islands

class Island:
    """One island process and what it reported."""

    def __init__(self, index, directory, command, env):
        self.index = index
        self.directory = directory
        self.command = command
        self.env = env
        self.process = None
        self.progress_path = directory / "progress.log"
        self.output_path = directory / "output.log"
        self._offset = 0
        self._partial = ""
        self.guid = None
        self.ready = False
        self.done = False
        self.finalized = False
        self.history = []  # (evaluations, best so far)
        self.summary = {}
        self.sources = {}  # GUID text -> payloads received
        self.messages = []  # warnings and errors

    def start(self):
        self.progress_path.write_text("")
        self._output = open(self.output_path, "w")
        self.process = subprocess.Popen(self.command, cwd=self.directory, env=self.env,
                                        stdin=subprocess.PIPE, stdout=self._output,
                                        stderr=subprocess.STDOUT)

    def send(self, command):
        try:
            self.process.stdin.write((command + "\n").encode())
            self.process.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            pass

    def close_input(self):
        try:
            self.process.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    def running(self):
        return self.process is not None and self.process.poll() is None

    def read_progress(self):
        with open(self.progress_path) as f:
            f.seek(self._offset)
            chunk = f.read()
            self._offset = f.tell()
        text = self._partial + chunk
        lines = text.split("\n")
        self._partial = lines.pop()
        for line in lines:
            self._take(line)

    def _take(self, line):
        if not line.startswith("island "):
            return
        kind, _, rest = line[len("island "):].partition(" ")
        fields = dict(item.split("=", 1) for item in rest.split() if "=" in item)
        if kind == "guid":
            self.guid = rest.strip()
        elif kind == "ready":
            self.ready = True
        elif kind == "progress":
            self.history.append((int(fields["evals"]), float(fields["best"])))
        elif kind == "summary":
            self.summary = fields
        elif kind == "source":
            self.sources[rest.split()[0]] = int(fields["received"])
        elif kind == "done":
            self.done = True
        elif kind == "finalized":
            self.finalized = True
        elif kind in ("warning", "error"):
            self.messages.append("%s %s" % (kind, rest))

    @property
    def best(self):
        if "best" in self.summary:
            return float(self.summary["best"])
        return self.history[-1][1] if self.history else math.inf

    def stop(self, timeout):
        """Waits up to `timeout` for the exit, then kills this island's pid."""
        if self.process is None:
            return None
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.messages.append("error killed after %.0fs" % timeout)
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)
        self._output.close()
        return self.process.returncode


def wait_until(condition, timeout, islands, poll=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for island in islands:
            island.read_progress()
        if condition():
            return True
        if not any(island.running() for island in islands):
            break
        time.sleep(poll)
    for island in islands:
        island.read_progress()
    return condition()


def progress_line(elapsed, islands):
    cells = []
    for island in islands:
        best = island.history[-1][1] if island.history else math.inf
        mark = "*" if island.done else " "
        cells.append("i%d %10.4g%s" % (island.index, best, mark))
    return "  %6.1fs  %s" % (elapsed, "  ".join(cells))


def run_phase(name, islands, timeout):
    """Starts the islands, releases them together, shows one progress line
    per second, finalises them together and stops them. Returns the wall
    time of the optimisation (go to last done) in seconds."""
    log("%s run: %d islands" % (name, len(islands)))
    for island in islands:
        island.start()
    try:
        def ready_or_failed():
            return all(i.ready or not i.running() for i in islands)

        wait_until(ready_or_failed, READY_TIMEOUT, islands)
        if not all(i.ready for i in islands):
            log("  warning: not every island was ready (waited up to %.0fs); starting anyway"
                % READY_TIMEOUT)
        started = time.monotonic()
        for island in islands:
            island.send("go")
        deadline = started + timeout
        next_line = started + 1.0
        while time.monotonic() < deadline:
            if wait_until(lambda: all(i.done for i in islands),
                          max(0.0, min(next_line, deadline) - time.monotonic()), islands):
                break
            if not any(island.running() for island in islands):
                break
            log(progress_line(time.monotonic() - started, islands))
            next_line += 1.0
        wall = time.monotonic() - started
        log(progress_line(wall, islands))
        if not all(i.done for i in islands):
            log("  warning: not every island finished its budget within %.0fs" % timeout)
        for island in islands:
            island.send("finalize")
            island.close_input()
        wait_until(lambda: not any(i.running() for i in islands), FINALIZE_TIMEOUT, islands)
    finally:
        for island in islands:
            island.stop(STOP_TIMEOUT)
            island.read_progress()
    return wall


def island_command(args, index, island_exe, isolated, expect_peers):
    if args.python_island and index == args.islands - 1:
        command = [sys.executable, str(REPO / "python" / "island.py")]
    else:
        command = [str(island_exe)]
    command += [
        "--function", args.function, "--dim", str(args.dim), "--evals", str(args.evals),
        "--pop", str(args.pop), "--seed", str(args.seed + index),
        "--migrate-every", str(args.migrate_every), "--migrants", str(args.migrants),
        "--progress-file", "progress.log", "--barrier",
        "--barrier-timeout", str(max(args.timeout, READY_TIMEOUT) + FINALIZE_TIMEOUT),
        "--log-level", str(args.log_level), "--eval-cost-us", repr(args.eval_cost_us),
    ]
    command += ["--isolated"] if isolated else ["--expect-peers", str(expect_peers)]
    return command


def make_islands(args, run_dir, mode, island_exe, env):
    isolated = mode == "isolated"
    ports = free_ports(args.islands)
    islands = []
    for index in range(args.islands):
        directory = run_dir / mode / ("island-%d" % index)
        directory.mkdir(parents=True, exist_ok=True)
        if not isolated:
            write_node_config(directory, ports[index],
                              [ports[j] for j in peers_of(index, args.islands, args.topology)])
        expect = len(senders_to(index, args.islands, args.topology))
        islands.append(Island(index, directory,
                              island_command(args, index, island_exe, isolated, expect), env))
    return islands


# ---------------------------------------------------------------- results

def migration_check(islands, topology):
    """For every island, the neighbours it should have heard from and did not."""
    by_guid = {island.guid: island.index for island in islands if island.guid}
    missing = {}
    for island in islands:
        heard = {by_guid.get(source) for source, count in island.sources.items() if count > 0}
        expected = set(senders_to(island.index, len(islands), topology))
        missing[island.index] = sorted(expected - heard)
    return missing


def island_result(island, returncode):
    s = island.summary
    return {
        "index": island.index,
        "guid": island.guid,
        "best": island.best,
        "evals": int(s.get("evals", 0)),
        "sent": int(s.get("sent", 0)),
        "received": int(s.get("received", 0)),
        "accepted": int(s.get("accepted", 0)),
        "sources": island.sources,
        "exit_code": returncode,
        "finalized": island.finalized,
        "messages": island.messages,
        "history": island.history,
        "command": island.command,
    }


def print_table(args, coop, coop_wall, isolated, isolated_wall):
    log()
    log("%s, dimension %d, %d evaluations per island, %d islands (%s)" % (
        args.function, args.dim, args.evals, args.islands, args.topology))
    header = "%-8s %15s %9s %9s %9s  %15s" % (
        "island", "cooperative", "sent", "received", "accepted", "isolated")
    log(header)
    log("-" * len(header))
    for index, c in enumerate(coop):
        iso = "%15.6e" % isolated[index]["best"] if isolated else "%15s" % "-"
        kind = " (py)" if args.python_island and index == args.islands - 1 else ""
        log("%-8s %15.6e %9d %9d %9d  %s" % (
            "%d%s" % (index, kind), c["best"], c["sent"], c["received"], c["accepted"], iso))
    log("-" * len(header))
    coop_best = min(c["best"] for c in coop)
    iso_best = "%15.6e" % min(r["best"] for r in isolated) if isolated else "%15s" % "-"
    log("%-8s %15.6e %9d %9d %9s  %s" % (
        "overall", coop_best, sum(c["sent"] for c in coop), sum(c["received"] for c in coop),
        "", iso_best))
    iso_wall = "%14.2fs" % isolated_wall if isolated else "%15s" % "-"
    log("%-8s %14.2fs %29s  %s" % ("wall", coop_wall, "", iso_wall))


def series_on_grid(history, grid):
    """Best so far of one island at each evaluation count of `grid`."""
    values, k, best = [], 0, math.inf
    for evals in grid:
        while k < len(history) and history[k][0] <= evals:
            best = min(best, history[k][1])
            k += 1
        values.append(best)
    return values


def write_plot(run_dir, args, coop, isolated):
    """Writes convergence.png with gnuplot; returns its path or None."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        log("gnuplot not found (Debian: gnuplot-nox); no plot written")
        return None
    grid = sorted({e for r in coop + isolated for e, _ in r["history"]})
    if not grid:
        return None
    modes = [("cooperative", coop), ("isolated", isolated)]
    for mode, results in modes:
        if not results:
            continue
        columns = [series_on_grid(r["history"], grid) for r in results]
        with open(run_dir / ("%s.dat" % mode), "w") as f:
            f.write("# evaluations overall " + " ".join("island%d" % r["index"] for r in results)
                    + "\n")
            for row, evals in enumerate(grid):
                cells = [min(col[row] for col in columns)] + [col[row] for col in columns]
                f.write("%d %s\n" % (evals, " ".join(
                    "%.9e" % max(v, PLOT_FLOOR) if math.isfinite(v) else "NaN" for v in cells)))
    png = run_dir / "convergence.png"
    plots = []
    for mode, results, colour in (("cooperative", coop, "#1f77b4"),
                                  ("isolated", isolated, "#d62728")):
        if not results:
            continue
        data = str(run_dir / ("%s.dat" % mode))
        plots.append("'%s' using 1:2 with lines lw 3 lc rgb '%s' title '%s (best of islands)'"
                     % (data, colour, mode))
        for k in range(len(results)):
            plots.append("'%s' using 1:%d with lines lw 1 dt 3 lc rgb '%s' notitle"
                         % (data, 3 + k, colour))
    script = "\n".join([
        "set terminal pngcairo size 1000,640 noenhanced",
        "set output '%s'" % png,
        "set title '%s, dim %d, %d islands (%s): best fitness so far'" % (
            args.function, args.dim, args.islands, args.topology),
        "set xlabel 'evaluations per island'",
        "set ylabel 'best fitness (log scale)'",
        "set logscale y",
        "set format y '%.0e'",
        "set key top right",
        "set grid",
        "plot " + ", \\\n     ".join(plots),
        "",
    ])
    (run_dir / "convergence.gp").write_text(script)
    try:
        result = subprocess.run([gnuplot, str(run_dir / "convergence.gp")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=PLOT_TIMEOUT)
    except subprocess.TimeoutExpired:
        log("gnuplot timed out; no plot written")
        return None
    if result.returncode != 0 or not png.exists():
        log("gnuplot failed: %s" % result.stdout.strip()[-2000:])
        return None
    return png


# ---------------------------------------------------------------- main

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--islands", type=int, default=4, help="number of islands")
    p.add_argument("--topology", choices=("ring", "mesh"), default="ring")
    p.add_argument("--function", choices=("rastrigin", "rosenbrock", "ackley", "schwefel"),
                   default="rosenbrock")
    p.add_argument("--dim", type=int, default=30)
    p.add_argument("--evals", type=int, default=200000, help="evaluation budget per island")
    p.add_argument("--pop", type=int, default=40)
    p.add_argument("--seed", type=int, default=1, help="island i uses seed + i")
    p.add_argument("--migrate-every", type=int, default=30, help="generations")
    p.add_argument("--migrants", type=int, default=1,
                   help="members sent as candidates at each exchange")
    p.add_argument("--eval-cost-us", type=float, default=0.0,
                   help="simulated extra cost of one evaluation, in microseconds")
    p.add_argument("--python-island", action="store_true",
                   help="make the last island the Python one (python/island.py)")
    p.add_argument("--no-isolated", action="store_true", help="skip the isolated run")
    p.add_argument("--no-plot", action="store_true")
    p.add_argument("--build-dir", default=str(REPO / "build"))
    p.add_argument("--island-exe", help="use this island program and do not build")
    p.add_argument("--library", help="libquorvel.so for the Python island (with --island-exe)")
    p.add_argument("--run-dir", help="default: runs/<timestamp> in the source tree")
    p.add_argument("--timeout", type=float, default=300.0,
                   help="seconds one run may take before its islands are stopped")
    p.add_argument("--log-level", type=int, default=1, choices=range(6),
                   help="the library's log threshold in every island")
    p.add_argument("--require-migration", action="store_true",
                   help="fail unless every island received payloads from every neighbour")
    args = p.parse_args(argv)
    if args.islands < 1 or args.dim < 1 or args.evals < 1 or args.pop < 4:
        p.error("need --islands >= 1, --dim >= 1, --evals >= 1, --pop >= 4")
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


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.island_exe:
        island_exe = Path(args.island_exe).resolve()
        library = Path(args.library).resolve() if args.library else None
    else:
        island_exe, library = ensure_built(Path(args.build_dir).resolve())
    run_dir = Path(args.run_dir).resolve() if args.run_dir else default_run_dir()
    run_dir.mkdir(parents=True, exist_ok=True)
    log("run directory: %s" % run_dir)

    env = dict(os.environ)
    if library is not None:
        env["QUORVEL_LIBRARY"] = str(library)

    started = []

    def stop_all(*_):
        for island in started:
            if island.running():
                island.process.kill()
        raise SystemExit(130)

    signal.signal(signal.SIGTERM, stop_all)
    try:
        coop_islands = make_islands(args, run_dir, "cooperative", island_exe, env)
        started += coop_islands
        coop_wall = run_phase("cooperative", coop_islands, args.timeout)
        coop = [island_result(i, i.process.returncode) for i in coop_islands]
        missing = migration_check(coop_islands, args.topology)

        isolated, isolated_wall = [], 0.0
        if not args.no_isolated:
            iso_islands = make_islands(args, run_dir, "isolated", island_exe, env)
            started += iso_islands
            isolated_wall = run_phase("isolated", iso_islands, args.timeout)
            isolated = [island_result(i, i.process.returncode) for i in iso_islands]
    except KeyboardInterrupt:
        for island in started:
            if island.running():
                island.process.kill()
        raise SystemExit(130)

    print_table(args, coop, coop_wall, isolated, isolated_wall)
    for c in coop:
        if missing[c["index"]]:
            log("island %d heard nothing from neighbour(s) %s" % (
                c["index"], ", ".join(map(str, missing[c["index"]]))))
    for mode, results in (("cooperative", coop), ("isolated", isolated)):
        for r in results:
            for message in r["messages"]:
                log("%s island %d: %s" % (mode, r["index"], message))

    clean = all(r["exit_code"] == 0 and r["finalized"] for r in coop + isolated)
    migrated = not any(missing.values())
    results = {
        "args": vars(args),
        "cooperative": {"wall": coop_wall, "islands": coop,
                        "missing_neighbours": {str(k): v for k, v in missing.items()}},
        "isolated": {"wall": isolated_wall, "islands": isolated},
        "clean": clean,
        "migrated": migrated,
    }
    (run_dir / "results.json").write_text(json.dumps(results, indent=1))
    log("results: %s" % (run_dir / "results.json"))
    if not args.no_plot:
        png = write_plot(run_dir, args, coop, isolated)
        if png:
            log("convergence plot: %s" % png)
    if not clean:
        log("some island did not finish cleanly (see output.log in its directory)")
        return 1
    if args.require_migration and not migrated:
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
