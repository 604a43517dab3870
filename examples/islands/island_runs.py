"""One run of the islands demo (one mode of one repeat): the islands laid
out and started by quorvel-run, on this machine (--local) or on the hosts
of a Slurm allocation (srun), watched through the progress files they
write in their task directories.

quorvel-run writes each task's quorvel.ini and node list for the topology
and starts island_task.py there, which starts the island named in the
plan this module writes. Each island greets its neighbours until it has
heard from every task that lists it, then waits at quorvel-run's start
barrier, which releases all islands at the same instant; when its budget
is spent it makes a final exchange and leaves through quorvel_finalize.

Standard library only. Every wait is bounded; a run that overstays its
time is stopped through quorvel-run (which forwards the signal) and then
island by island by pid.
"""

import glob
import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
QUORVEL_RUN = REPO / "tools" / "quorvel-run"
ISLAND_TASK = HERE / "island_task.py"
STOP_TIMEOUT = 10.0
POLL = 0.05


class Island:
    """What one island reported in its task directory."""

    def __init__(self, index, kind, command):
        self.index = index
        self.kind = kind
        self.command = command
        self.directory = None
        self._offset = 0
        self._partial = ""
        self.guid = None
        self.ready = False
        self.go_ns = None  # when the start barrier released it (CLOCK_MONOTONIC)
        self.barrier = None  # "launcher", or "none" without the launcher's barrier
        self.done = False
        self.finalized = False
        self.history = []  # (evaluations, best so far, wall-clock time)
        self.summary = {}
        self.sources = {}  # GUID text -> payloads received
        self.messages = []  # warnings and errors
        self.task = {}  # task.json: address, peers, hears_from, island_pid

    def locate(self, pattern):
        if self.directory is None:
            found = sorted(glob.glob(pattern))
            if found:
                self.directory = Path(found[0])

    def read(self):
        if self.directory is None:
            return
        if not self.task:
            try:
                self.task = json.loads((self.directory / "task.json").read_text())
            except (OSError, ValueError):
                pass
        try:
            with open(self.directory / "progress.log") as f:
                f.seek(self._offset)
                chunk = f.read()
                self._offset = f.tell()
        except OSError:
            return
        lines = (self._partial + chunk).split("\n")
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
        elif kind == "go":
            self.go_ns = int(fields["at"]) if fields.get("at", "").isdigit() else None
            self.barrier = fields.get("barrier")
        elif kind == "progress":
            # When the island does not say when (t=, seconds on the wall
            # clock), the moment it was read stands in.
            self.history.append((int(fields["evals"]), float(fields["best"]),
                                 float(fields.get("t", time.time()))))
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

    @property
    def exit_status(self):
        try:
            return int((self.directory / "exit-status").read_text())
        except (OSError, ValueError, TypeError):
            return None

    def output_tail(self, lines=5):
        try:
            text = (self.directory / "output.log").read_text(errors="replace")
        except (OSError, TypeError):
            return []
        return text.strip().splitlines()[-lines:]

    def kill(self):
        pid = self.task.get("island_pid")
        if pid and self.exit_status is None:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


def progress_line(elapsed, islands):
    cells = []
    for island in islands:
        best = island.history[-1][1] if island.history else math.inf
        mark = "*" if island.done else " "
        cells.append("i%d %10.4g%s" % (island.index, best, mark))
    return "  %6.1fs  %s" % (elapsed, "  ".join(cells))


class Run:
    """One mode of one repeat: its islands under one quorvel-run (or srun)."""

    def __init__(self, directory, islands, isolated, topology, placement, base_port, python):
        self.directory = directory
        self.islands = islands
        self.isolated = isolated
        self.topology = topology
        self.placement = placement  # "local" or "slurm"
        self.base_port = base_port
        self.python = python
        self.process = None
        self.launcher_status = None
        self.wall = 0.0

    def command(self):
        plan = self.directory / "plan.json"
        plan.write_text(json.dumps({"isolated": self.isolated,
                                    "commands": [i.command for i in self.islands]}, indent=1))
        layout = [self.python, str(QUORVEL_RUN), "--topology", self.topology,
                  "--workdir", str(self.directory)]
        if self.base_port is not None:
            layout += ["--base-port", str(self.base_port)]
        task = ["--", self.python, str(ISLAND_TASK), str(plan)]
        if self.placement == "slurm":
            return ["srun", "--ntasks", str(len(self.islands)), "--kill-on-bad-exit=0"] + \
                layout + task
        return layout + ["--local", str(len(self.islands))] + task

    def task_pattern(self, index):
        # --local puts task K in DIR/local/K; srun in DIR/<job>.<step>/K.
        job = "local" if self.placement == "local" else "[0-9]*"
        return str(self.directory / job / str(index))

    def poll(self):
        for island in self.islands:
            island.locate(self.task_pattern(island.index))
            island.read()

    def execute(self, timeout, log, label, verbose):
        """Runs the islands to the end (or until `timeout`); one progress
        line per second with `verbose`, one at the end in any case."""
        self.directory.mkdir(parents=True, exist_ok=True)
        with open(self.directory / "launcher.log", "w") as launcher_log:
            started = time.monotonic()
            self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                            stdout=launcher_log, stderr=subprocess.STDOUT)
            deadline = started + timeout
            next_line = started + 1.0
            try:
                while self.process.poll() is None and time.monotonic() < deadline:
                    time.sleep(POLL)
                    self.poll()
                    if verbose and time.monotonic() >= next_line:
                        log(progress_line(time.monotonic() - started, self.islands))
                        next_line += 1.0
                if self.process.poll() is None:
                    for island in self.islands:
                        if not island.done:
                            island.messages.append(
                                "error did not finish within %.0fs; stopped" % timeout)
                    self.stop()
            finally:
                if self.process.poll() is None:
                    self.stop()
            self.launcher_status = self.process.returncode
            self.wall = time.monotonic() - started
        self.poll()
        log("%-22s%s" % (label, progress_line(self.wall, self.islands)))

    def stop(self):
        """SIGTERM to the launcher, which forwards it to the tasks; then the
        islands and the launcher by pid."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        self.poll()
        for island in self.islands:
            island.kill()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)

    def launcher_output(self, lines=8):
        try:
            text = (self.directory / "launcher.log").read_text(errors="replace")
        except OSError:
            return []
        return text.strip().splitlines()[-lines:]


def heard_from(islands):
    """For every island, the indices of the islands it received payloads from."""
    by_guid = {island.guid: island.index for island in islands if island.guid}
    return {island.index: sorted({by_guid.get(source) for source, count in
                                  island.sources.items() if count > 0} - {None})
            for island in islands}


def island_result(island):
    s = island.summary
    return {
        "index": island.index,
        "kind": island.kind,
        "guid": island.guid,
        "best": island.best,
        "evals": int(s.get("evals", 0)),
        "sent": int(s.get("sent", 0)),
        "received": int(s.get("received", 0)),
        "accepted": int(s.get("accepted", 0)),
        "sources": island.sources,
        "exit_code": island.exit_status,
        "done": island.done,
        "finalized": island.finalized,
        "go_ns": island.go_ns,
        "barrier": island.barrier,
        "messages": island.messages,
        "history": island.history,
        "command": island.command,
        "directory": str(island.directory) if island.directory else None,
        "host": island.task.get("host"),
        "address": island.task.get("address"),
        "peers": island.task.get("peers"),
        "hears_from": island.task.get("hears_from"),
    }


def run_problems(run, results):
    """Lines saying what went wrong in one run, for the screen."""
    problems = []
    if run.launcher_status not in (0, None) and all(r["exit_code"] is None for r in results):
        problems.append("the launcher exited with status %s before any island ran:"
                        % run.launcher_status)
        problems += ["  " + line for line in run.launcher_output()]
        return problems
    for island, r in zip(run.islands, results):
        where = "island %d (%s)" % (r["index"], r["kind"])
        if r["exit_code"] is None:
            problems.append("%s did not exit by itself" % where)
        elif r["exit_code"] != 0:
            problems.append("%s exited with status %s" % (where, r["exit_code"]))
        elif not r["done"]:
            problems.append("%s did not report the end of its budget" % where)
        elif not r["finalized"]:
            problems.append("%s did not finalise" % where)
        for message in r["messages"]:
            problems.append("%s: %s" % (where, message))
        if r["exit_code"] != 0 or not r["finalized"]:
            problems += ["  " + line for line in island.output_tail()]
    return problems


def python_with(module):
    """An interpreter that can import `module`: this one, else Debian's own
    (which sees Debian's python3-* packages when a pyenv or /usr/local
    python3 comes first on PATH). None when neither can."""
    seen = set()
    for python in (sys.executable, "/usr/bin/python3"):
        if not python or python in seen or not os.path.exists(python):
            continue
        seen.add(python)
        probe = subprocess.run([python, "-c", "import %s" % module], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
        if probe.returncode == 0:
            return python
    return None
