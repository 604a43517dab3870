"""End-to-end tests of the island demo launcher (examples/islands/islands.py) on
loopback with tiny budgets: for every engine the islands exchange migrants
exactly along the topology's edges, spend their budgets and finalise
cleanly; with one island the cooperative run is bit for bit the isolated
one; bad settings are refused before anything starts, and a failing island
fails the demo with its cause on the screen.

Needs QUORVEL_ISLAND_EXE (the C++ island), QUORVEL_PAGMO_EXE (the pagmo
island, for its cases) and QUORVEL_LIBRARY (for the Python islands); ctest
sets them.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
LAUNCHER = REPO / "examples" / "islands" / "islands.py"
RUN_TIMEOUT = 240
EVALS = 3000
POP = 20
ISLAND_EXE = os.environ.get("QUORVEL_ISLAND_EXE")
PAGMO_EXE = os.environ.get("QUORVEL_PAGMO_EXE")


def senders(index, count, topology):
    """The islands `index` hears from: those whose node lists name it."""
    if topology == "mesh":
        return {j for j in range(count) if j != index}
    if topology == "ring":
        return {(index - 1) % count} - {index}
    return {(index - 1) % count, (index + 1) % count} - {index}


def running(pid):
    """Whether `pid` is a live process (a zombie counts as ended)."""
    try:
        status = Path("/proc/%d/status" % pid).read_text()
    except OSError:
        return False
    return "zombie" not in status.lower()


def deap_python():
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import deap"], stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


def refuse(constant):
    raise ValueError("results.json holds %s, which is not JSON" % constant)


@unittest.skipUnless(ISLAND_EXE, "QUORVEL_ISLAND_EXE not set")
class LauncherRun(unittest.TestCase):
    def launch(self, *extra, expect=0, evals=EVALS, env=None):
        run_dir = Path(tempfile.mkdtemp(prefix="quorvel-demo-test-"))
        self.addCleanup(shutil.rmtree, run_dir, ignore_errors=True)
        command = [sys.executable, str(LAUNCHER), "--island-exe", ISLAND_EXE,
                   "--run-dir", str(run_dir), "--dim", "4", "--evals", str(evals),
                   "--pop", str(POP), "--migrate-every", "2", "--migrants", "2",
                   "--repeats", "1",
                   # a simulated 100 us objective keeps the islands running
                   # long enough to overlap for a few hundred exchanges, and
                   # brings the C++ and Python islands to a similar pace
                   "--eval-cost-us", "100", "--timeout", "120"]
        if PAGMO_EXE:
            command += ["--pagmo-exe", PAGMO_EXE]
        if os.environ.get("QUORVEL_LIBRARY"):
            command += ["--library", os.environ["QUORVEL_LIBRARY"]]
        done = subprocess.run(command + list(extra), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=RUN_TIMEOUT,
                              env=env)
        self.assertEqual(done.returncode, expect, done.stdout)
        path = run_dir / "results.json"
        # Strictly: NaN and Infinity are not JSON, and parsers refuse them.
        results = json.loads(path.read_text(), parse_constant=refuse) if path.exists() else None
        return results, run_dir, done.stdout

    def check_cooperative(self, results, count, topology, evals=EVALS):
        islands = results["repeats"][0]["cooperative"]["islands"]
        self.assertEqual(len(islands), count)
        guid_to_index = {island["guid"]: island["index"] for island in islands}
        self.assertEqual(len(guid_to_index), count, "every island has its own GUID")
        for island in islands:
            with self.subTest(island=island["index"], kind=island["kind"]):
                self.assertEqual(island["exit_code"], 0)
                self.assertTrue(island["finalized"])
                # pagmo evolves whole generations: up to one population short
                self.assertLessEqual(island["evals"], evals)
                self.assertGreater(island["evals"], evals - POP)
                self.assertGreater(island["sent"], 0)
                heard = {guid_to_index.get(g) for g, n in island["sources"].items() if n > 0}
                expected = (set(island["hears_from"]) if topology.startswith("random:")
                            else senders(island["index"], count, topology))
                self.assertEqual(set(island["hears_from"]), expected)
                self.assertEqual(heard, expected)
                self.assertEqual(island["received"], sum(island["sources"].values()))
                self.assertGreater(island["accepted"], 0, "migrants were taken in")
        self.assertTrue(results["migrated"])
        self.assertTrue(results["clean"])

    def test_ring_hears_from_predecessor_and_isolated_rerun_shares_seeds(self):
        results, run_dir, output = self.launch("--islands", "4", "--topology", "ring",
                                               "--no-plot", "--require-migration")
        self.check_cooperative(results, 4, "ring")
        repeat = results["repeats"][0]
        for coop, alone in zip(repeat["cooperative"]["islands"], repeat["isolated"]["islands"]):
            with self.subTest(island=coop["index"]):
                self.assertEqual(alone["exit_code"], 0)
                self.assertTrue(alone["finalized"])
                self.assertEqual(alone["evals"], EVALS)
                self.assertEqual((alone["sent"], alone["received"]), (0, 0))
                # Same seed: the same initial population, hence the same
                # best after the first POP evaluations.
                first = lambda r: next(b for e, b, _ in r["history"] if e == POP)
                self.assertEqual(first(coop), first(alone))
        first_island = repeat["cooperative"]["islands"][0]
        nodes = (Path(first_island["directory"]) / "nodes.txt").read_text().splitlines()
        self.assertEqual(len(nodes), 1, "ring: the successor only")
        self.assertTrue(nodes[0].startswith("127.0.0.1:"))
        self.assertEqual(first_island["hears_from"], [3], "laid out by quorvel-run")
        self.assertIn("sign test p", output)
        self.assertIn("* = the island has spent its budget", output)

    def test_one_island_cooperative_is_bit_identical_to_isolated(self):
        results, _, _ = self.launch("--islands", "1", "--repeats", "2", "--no-plot",
                                    "--function", "rastrigin-sr", "--eval-cost-us", "0")
        for repeat in results["repeats"]:
            coop = repeat["cooperative"]["islands"][0]
            alone = repeat["isolated"]["islands"][0]
            # The same values; only the moments they were reported differ.
            self.assertEqual([h[:2] for h in coop["history"]], [h[:2] for h in alone["history"]])
            self.assertEqual(coop["best"], alone["best"])
        self.assertNotEqual(results["repeats"][0]["isolated"]["best"],
                            results["repeats"][1]["isolated"]["best"])
        self.assertEqual(results["comparison"]["ties"], 2)

    def test_mesh_with_python_island_and_plot(self):
        extra = ["--islands", "3", "--topology", "mesh", "--python-island", "--no-isolated",
                 "--require-migration"]
        if shutil.which("gnuplot") is None:
            extra.append("--no-plot")
        results, run_dir, output = self.launch(*extra)
        self.check_cooperative(results, 3, "mesh")
        if shutil.which("gnuplot") is not None:
            png = run_dir / "convergence.png"
            self.assertIn(str(png), output)
            self.assertEqual(png.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_random_topology_hears_from_those_that_drew_it(self):
        results, _, _ = self.launch("--islands", "4", "--topology", "random:2:5", "--no-isolated",
                                    "--no-plot", "--require-migration")
        self.check_cooperative(results, 4, "random:2:5")
        islands = results["repeats"][0]["cooperative"]["islands"]
        self.assertTrue(all(len(i["peers"]) == 2 for i in islands))

    @unittest.skipUnless(PAGMO_EXE, "QUORVEL_PAGMO_EXE not set (pagmo not installed)")
    def test_pagmo_islands_with_different_algorithms(self):
        results, _, _ = self.launch("--engine", "pagmo", "--algorithm", "sade,pso,cmaes",
                                    "--islands", "3", "--topology", "ring2", "--no-isolated",
                                    "--no-plot", "--require-migration")
        self.check_cooperative(results, 3, "ring2")

    @unittest.skipUnless(deap_python(), "no python3 here imports DEAP")
    def test_deap_islands(self):
        results, _, _ = self.launch("--engine", "deap", "--islands", "3", "--topology", "mesh",
                                    "--no-isolated", "--no-plot", "--require-migration")
        self.check_cooperative(results, 3, "mesh")

    @unittest.skipUnless(PAGMO_EXE and deap_python(), "needs the pagmo island and DEAP")
    def test_mixed_network_of_all_three_engines(self):
        results, _, _ = self.launch("--engine", "mixed", "--islands", "3", "--topology", "mesh",
                                    "--deap-algorithm", "cma", "--no-isolated", "--no-plot",
                                    "--require-migration")
        self.check_cooperative(results, 3, "mesh")
        kinds = [i["kind"] for i in results["repeats"][0]["cooperative"]["islands"]]
        self.assertEqual(kinds, ["de", "pagmo", "deap"])

    def test_the_smallest_budgets_still_exchange_along_every_edge(self):
        # Islands that spend their budget before any migrant could arrive:
        # the barrier starts them together and the final exchange has each
        # hear from every neighbour before it stops.
        cases = [("de", ["--evals", "1"]), ("python", ["--python-island", "--evals", "1"])]
        if PAGMO_EXE:
            cases.append(("pagmo", ["--engine", "pagmo", "--evals", "7"]))
        if deap_python():
            cases.append(("deap", ["--engine", "deap", "--evals", "1"]))
        for name, extra in cases:
            with self.subTest(name):
                results, _, _ = self.launch("--islands", "3", "--topology", "ring2",
                                            "--no-isolated", "--no-plot", "--eval-cost-us", "0",
                                            "--require-migration", *extra)
                self.assertTrue(results["migrated"])
                islands = results["repeats"][0]["cooperative"]["islands"]
                guid_to_index = {island["guid"]: island["index"] for island in islands}
                for island in islands:
                    heard = {guid_to_index.get(g) for g, n in island["sources"].items() if n}
                    self.assertEqual(heard, senders(island["index"], 3, "ring2"))
                    self.assertEqual(island["barrier"], "launcher", "released by quorvel-run")

    def test_slurm_mode_runs_the_islands_through_srun(self):
        # A stand-in srun starts the tasks here with a step's variables; the
        # hosts of a real allocation are the cluster test's.
        fake = REPO / "tests" / "demo" / "fake_slurm"
        env = dict(os.environ, PATH="%s:%s" % (fake, os.environ.get("PATH", "")),
                   SLURM_JOB_ID="77")
        extra = ["--slurm", "--islands", "3", "--topology", "ring2", "--no-plot",
                 "--require-migration"]
        if os.environ.get("QUORVEL_PORT_BASE"):
            extra += ["--base-port", os.environ["QUORVEL_PORT_BASE"]]
        results, run_dir, output = self.launch(*extra, env=env)
        self.check_cooperative(results, 3, "ring2")
        island = results["repeats"][0]["cooperative"]["islands"][0]
        self.assertEqual(Path(island["directory"]).parent.name, "77.0", "the step's directory")

    def test_slurm_mode_outside_an_allocation_is_refused(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        _, _, output = self.launch("--slurm", expect=2, env=env)
        self.assertIn("inside a Slurm allocation", output)

    def test_settings_that_cannot_run_are_refused_up_front(self):
        cases = [
            (["--migrate-every", "0"], "--migrate-every must be at least 1"),
            (["--dim", "8185"], "does not fit a payload"),
            (["--repeats", "0"], "--repeats >= 1"),
            (["--engine", "pagmo", "--algorithm", "nope"], "unknown pagmo --algorithm"),
            (["--topology", "random:4", "--islands", "4"], "needs K below the number"),
            (["--topology", "star"], "unknown topology"),
            (["--engine", "pagmo", "--pop", "5"], "too small for pagmo's sade"),
            (["--engine", "pagmo", "--evals", "6"], "--evals 6 is too small for pagmo's sade"),
            (["--island-exe", "/nonexistent/island"], "no island program at /nonexistent/island"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                results, run_dir, output = self.launch(*extra, expect=2)
                self.assertIn(message, output)
                self.assertFalse(any(run_dir.iterdir()), "nothing was started")

    def test_islands_that_overstay_the_timeout_are_stopped_and_reported(self):
        # 10 ms per evaluation: the budget needs 30 s, the run gets 3.
        results, _, output = self.launch("--islands", "2", "--no-plot", "--no-isolated",
                                         "--eval-cost-us", "10000", "--timeout", "3",
                                         expect=1)
        self.assertIn("did not finish within 3s; stopped", output)
        for island in results["repeats"][0]["cooperative"]["islands"]:
            pid = json.loads((Path(island["directory"]) / "task.json").read_text())["island_pid"]
            with self.subTest(pid=pid):
                self.assertFalse(running(pid), "the island process was stopped")

    def test_a_failing_island_fails_the_demo_with_its_cause_on_screen(self):
        results, _, output = self.launch("--islands", "2", "--no-plot", "--island-exe",
                                         str(REPO / "tests" / "demo" / "failing_island.sh"),
                                         expect=1)
        self.assertIn("FAILED: some island did not run cleanly", output)
        self.assertIn("exited with status 7", output)
        self.assertIn("failing island: told to fail", output)
        self.assertFalse(results["clean"])


if __name__ == "__main__":
    unittest.main()
