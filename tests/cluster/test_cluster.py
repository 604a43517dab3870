"""quorvel-run under a real Slurm cluster of three hosts on this machine
(network namespaces on a bridge, slurmctld, one slurmd per host, munge):
srun steps of probe nodes in ring2 and mesh, each node hearing from exactly
the tasks its topology names across hosts, all finalising and exiting 0; and
a step of which one task is killed while it runs, whose other tasks still
finalise and exit 0.

Needs root (skips otherwise) and a network namespace of its own, which
tests/support/isolated gives it."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "launcher"))

import launcher_module  # noqa: E402
import slurm_cluster  # noqa: E402

PROBE = os.environ.get("QUORVEL_PROBE")
HOSTS = 3
TASKS_PER_HOST = 3


def step_reports(workdir, count):
    """The probe reports of the one step run in `workdir`, by task id."""
    steps = [p for p in Path(workdir).iterdir() if p.is_dir()]
    if len(steps) != 1:
        raise AssertionError("expected one step directory in %s, found %s" % (workdir, steps))
    reports = {}
    for task in range(count):
        path = steps[0] / str(task) / "probe.txt"
        if path.exists():
            reports[task] = launcher_module.read_probe_report(path)
    return steps[0], reports


class ClusterRuns(unittest.TestCase):
    cluster = None

    @classmethod
    def setUpClass(cls):
        reason = slurm_cluster.why_unavailable()
        if reason:
            raise unittest.SkipTest("no Slurm cluster on this machine: " + reason)
        if not PROBE or not Path(PROBE).exists():
            raise unittest.SkipTest("QUORVEL_PROBE is not built")
        cls.tmp = tempfile.TemporaryDirectory(prefix="quorvel-cluster-runs-")
        # Three tasks fill a host, so `-N 3 -n 9` puts three on each and
        # `-n 7` leaves the last host one (tasks per node "3(x2),1").
        cls.cluster = slurm_cluster.Cluster(hosts=HOSTS, cpus=TASKS_PER_HOST, log=lambda *a: None)
        cls.cluster.__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.cluster:
            cls.cluster.__exit__(None, None, None)
        cls.tmp.cleanup()

    def launcher(self, topology, workdir, *probe_args):
        return [sys.executable, str(launcher_module.LAUNCHER), "--topology", topology,
                "--workdir", workdir, "--", PROBE, "--timeout", "60"] + list(probe_args)

    def check_layout(self, reports, hosts):
        """Every task ran on the host Slurm gave it and listened on that
        host's address."""
        for task, report in reports.items():
            name = self.cluster.names[hosts[task]]
            self.assertEqual(report["node"], name, "task %d" % task)
            self.assertEqual(report["address"], self.cluster.addresses[hosts[task]],
                             "task %d" % task)

    def test_steps_across_hosts(self):
        # (topology, srun options, host of every task): blocks of three; and
        # Slurm's cyclic order over the uneven "3(x2),1".
        cases = [("ring2", ["-n", "9"], [0, 0, 0, 1, 1, 1, 2, 2, 2]),
                 ("mesh", ["-n", "7", "-m", "cyclic"], [0, 1, 2, 0, 1, 0, 1])]
        for topology, options, hosts in cases:
            ntasks = len(hosts)
            with self.subTest(topology=topology, options=options):
                workdir = tempfile.mkdtemp(dir=self.tmp.name)
                result = self.cluster.srun(["-N", str(HOSTS)] + options +
                                           self.launcher(topology, workdir), cwd=workdir)
                detail = result.stdout[-4000:] + "\n" + self.cluster.logs(10)
                self.assertEqual(result.returncode, 0, detail)
                self.assertEqual(result.stdout.count("quorvel-run: task "), ntasks, detail)
                _, reports = step_reports(workdir, ntasks)
                self.assertEqual(sorted(reports), list(range(ntasks)), detail)
                self.check_layout(reports, hosts)
                expected = launcher_module.expected_senders(topology, ntasks)
                for task, report in reports.items():
                    self.assertEqual(report["heard"], expected[task], "task %d" % task)
                    self.assertEqual((report["status"], report["finalize"]), (0, 0),
                                     "task %d" % task)

    def test_killed_task_leaves_the_others_to_finish(self):
        ntasks, victim = HOSTS * TASKS_PER_HOST, 4
        workdir = tempfile.mkdtemp(dir=self.tmp.name)
        release = Path(workdir) / "release"
        with open(Path(workdir) / "srun.log", "w") as output:
            step = self.cluster.srun_background(
                ["-N", str(HOSTS), "-n", str(ntasks)] +
                self.launcher("ring2", workdir, "--hold-file", str(release)), workdir, output)
            try:
                # Every task has heard from its neighbours and waits.
                deadline = time.monotonic() + 60
                markers = []
                while time.monotonic() < deadline and step.poll() is None:
                    markers = list(Path(workdir).glob("*/*/holding.txt"))
                    if len(markers) == ntasks:
                        break
                    time.sleep(0.1)
                self.assertEqual(len(markers), ntasks, (Path(workdir) / "srun.log").read_text())
                marker = [m for m in markers if m.parent.name == str(victim)][0]
                pid = int(marker.read_text())
                os.kill(pid, signal.SIGKILL)
                release.touch()
                # Well inside the minute after which a silent peer is dropped
                # anyway: finalising must not wait for the killed one.
                step.wait(timeout=30)
            finally:
                if step.poll() is None:
                    step.kill()
                    step.wait()
        log = (Path(workdir) / "srun.log").read_text()
        self.assertNotEqual(step.returncode, 0, log)
        _, reports = step_reports(workdir, ntasks)
        self.assertEqual(sorted(reports), [t for t in range(ntasks) if t != victim], log)
        for task, report in reports.items():
            self.assertEqual((report["status"], report["finalize"]), (0, 0), "task %d" % task)


if __name__ == "__main__":
    unittest.main()
