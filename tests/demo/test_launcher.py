"""End-to-end tests of the island demo launcher (scripts/islands.py) on
loopback with a tiny budget: the islands exchange migrants exactly along the
topology's edges, finish their budgets, finalise cleanly, and the isolated
rerun starts from the same seeds without any exchange.

Needs QUORVEL_ISLAND_EXE (the C++ island) and QUORVEL_LIBRARY (for the
Python island); ctest sets both.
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
LAUNCHER = REPO / "scripts" / "islands.py"
RUN_TIMEOUT = 240
EVALS = 3000
POP = 20


def neighbours(index, count, topology):
    if topology == "mesh":
        return {j for j in range(count) if j != index}
    return {(index - 1) % count, (index + 1) % count} - {index}


@unittest.skipUnless(os.environ.get("QUORVEL_ISLAND_EXE"), "QUORVEL_ISLAND_EXE not set")
class LauncherRun(unittest.TestCase):
    def launch(self, *extra):
        run_dir = Path(tempfile.mkdtemp(prefix="quorvel-demo-test-"))
        self.addCleanup(shutil.rmtree, run_dir, ignore_errors=True)
        command = [sys.executable, str(LAUNCHER), "--island-exe", os.environ["QUORVEL_ISLAND_EXE"],
                   "--run-dir", str(run_dir), "--dim", "4", "--evals", str(EVALS),
                   "--pop", str(POP), "--migrate-every", "2", "--migrants", "2",
                   # a simulated 100 us objective keeps the islands running
                   # long enough to overlap for a few hundred exchanges
                   "--eval-cost-us", "100", "--timeout", "120", "--require-migration"]
        if os.environ.get("QUORVEL_LIBRARY"):
            command += ["--library", os.environ["QUORVEL_LIBRARY"]]
        done = subprocess.run(command + list(extra), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stdout)
        return json.loads((run_dir / "results.json").read_text()), run_dir, done.stdout

    def check_cooperative(self, results, count, topology):
        islands = results["cooperative"]["islands"]
        self.assertEqual(len(islands), count)
        guid_to_index = {island["guid"]: island["index"] for island in islands}
        self.assertEqual(len(guid_to_index), count, "every island has its own GUID")
        for island in islands:
            with self.subTest(island=island["index"]):
                self.assertEqual(island["exit_code"], 0)
                self.assertTrue(island["finalized"])
                self.assertEqual(island["evals"], EVALS)
                self.assertGreater(island["sent"], 0)
                heard = {guid_to_index.get(g) for g, n in island["sources"].items() if n > 0}
                self.assertEqual(heard, neighbours(island["index"], count, topology))
                self.assertEqual(island["received"], sum(island["sources"].values()))
        self.assertTrue(results["migrated"])
        self.assertTrue(results["clean"])

    def test_ring_exchanges_along_edges_and_isolated_rerun_shares_seeds(self):
        results, run_dir, output = self.launch("--islands", "4", "--topology", "ring",
                                               "--no-plot")
        self.check_cooperative(results, 4, "ring")
        for coop, alone in zip(results["cooperative"]["islands"],
                               results["isolated"]["islands"]):
            with self.subTest(island=coop["index"]):
                self.assertEqual(alone["exit_code"], 0)
                self.assertTrue(alone["finalized"])
                self.assertEqual(alone["evals"], EVALS)
                self.assertEqual((alone["sent"], alone["received"]), (0, 0))
                # Same seed: the same initial population, hence the same
                # best after the first POP evaluations.
                first = lambda r: next(b for e, b in r["history"] if e == POP)
                self.assertEqual(first(coop), first(alone))
        nodes = (run_dir / "cooperative" / "island-0" / "nodes.txt").read_text().split("\n")
        self.assertEqual(len(nodes), 2)
        self.assertTrue(all(line.startswith("127.0.0.1:") for line in nodes))
        self.assertIn("overall", output)

    def test_mesh_with_python_island_and_plot(self):
        extra = ["--islands", "3", "--topology", "mesh", "--python-island", "--no-isolated"]
        if shutil.which("gnuplot") is None:
            extra.append("--no-plot")
        results, run_dir, output = self.launch(*extra)
        self.check_cooperative(results, 3, "mesh")
        if shutil.which("gnuplot") is not None:
            png = run_dir / "convergence.png"
            self.assertIn(str(png), output)
            self.assertEqual(png.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
