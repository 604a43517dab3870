"""quorvel-run --local end to end: probe nodes laid out by the launcher on
this machine hear from exactly the tasks their topology names, finalise
together and exit 0. Runs under tests/support/isolated: in a network
namespace of its own, or else on the block of ports it reserved."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import launcher_module

PROBE = os.environ.get("QUORVEL_PROBE")
RUN_TIMEOUT = 120


@unittest.skipUnless(PROBE and Path(PROBE).exists(), "QUORVEL_PROBE is not built")
class LocalRuns(unittest.TestCase):
    def test_topologies(self):
        for topology, count in [("mesh", 4), ("ring", 4), ("ring2", 5)]:
            with self.subTest(topology=topology), tempfile.TemporaryDirectory() as tmp:
                # Outside a namespace the ports come from the reserved block.
                block = os.environ.get("QUORVEL_PORT_BASE")
                base = ["--base-port", block] if block else []
                command = launcher_module.COMMAND + [
                    "--local", str(count), "--topology", topology, "--workdir", tmp] + base + [
                    "--", PROBE, "--timeout", "60"]
                result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, timeout=RUN_TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr)
                self.assertEqual(result.stderr.count("quorvel-run: task "), count)
                expected = launcher_module.expected_senders(topology, count)
                for task in range(count):
                    report = launcher_module.read_probe_report(
                        Path(tmp) / "local" / str(task) / "probe.txt")
                    self.assertEqual(report["heard"], expected[task], "task %d" % task)
                    self.assertEqual((report["status"], report["finalize"]), (0, 0))


if __name__ == "__main__":
    unittest.main()
