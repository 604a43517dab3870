"""The demo's --slurm mode on a real Slurm cluster of three hosts (network
namespaces on this machine, tests/cluster/slurm_cluster.py): inside an
allocation of the three hosts, `islands.py --slurm` runs its islands
across them through srun and quorvel-run, every island hears from exactly
its ring neighbours across hosts, and the table comes out. Needs root;
skips with the reason otherwise.

Needs QUORVEL_ISLAND_EXE; ctest sets it.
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
sys.path.insert(0, str(REPO / "tests" / "cluster"))
import slurm_cluster  # noqa: E402

LAUNCHER = REPO / "examples" / "islands" / "islands.py"
HOSTS = 3
ISLANDS = 6


@unittest.skipUnless(os.environ.get("QUORVEL_ISLAND_EXE"), "QUORVEL_ISLAND_EXE not set")
class DemoOnCluster(unittest.TestCase):
    def test_islands_across_three_hosts_hear_their_ring_neighbours(self):
        reason = slurm_cluster.why_unavailable()
        if reason:
            self.skipTest(reason)
        run_dir = Path(tempfile.mkdtemp(prefix="quorvel-demo-cluster-"))
        self.addCleanup(shutil.rmtree, run_dir, ignore_errors=True)
        with slurm_cluster.Cluster(hosts=HOSTS, cpus=ISLANDS // HOSTS, log=lambda *a: None) as c:
            c.wait_idle()
            done = subprocess.run(
                ["salloc", "-N", str(HOSTS), "-n", str(ISLANDS), sys.executable, str(LAUNCHER),
                 "--slurm", "--islands", str(ISLANDS), "--topology", "ring2", "--repeats", "1",
                 "--dim", "4", "--evals", "3000", "--pop", "20", "--migrate-every", "2",
                 "--eval-cost-us", "100", "--no-plot", "--require-migration",
                 "--island-exe", os.environ["QUORVEL_ISLAND_EXE"], "--run-dir", str(run_dir)],
                env=c.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("cooperation won", done.stdout)
        results = json.loads((run_dir / "results.json").read_text())
        islands = results["repeats"][0]["cooperative"]["islands"]
        self.assertEqual({i["host"] for i in islands}, set(c.names), "spread over all hosts")
        self.assertEqual({i["address"] for i in islands}, set(c.addresses))
        by_guid = {i["guid"]: i["index"] for i in islands}
        for island in islands:
            with self.subTest(island=island["index"]):
                expected = {(island["index"] - 1) % ISLANDS, (island["index"] + 1) % ISLANDS}
                heard = {by_guid[g] for g, n in island["sources"].items() if n > 0}
                self.assertEqual(heard, expected)
                self.assertEqual(island["exit_code"], 0)
                self.assertTrue(island["finalized"])


if __name__ == "__main__":
    unittest.main()
