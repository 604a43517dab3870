"""quorvel-run --allow-list: every task's quorvel.ini turns the allow-list on,
which only topologies where each task lists the tasks it hears from allow
(refused with status 2 otherwise, nothing started); and a --local mesh of
probe nodes with it on still hears from everyone. Runs under
tests/support/isolated, like test_local."""

import configparser
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import launcher_module

qr = launcher_module.load()
PROBE = os.environ.get("QUORVEL_PROBE")


def table(topology, hosts=("10.7.0.1", "10.7.0.2", "10.7.0.3", "10.7.0.4"), counts=(1, 1, 1, 1)):
    return qr.layout(list(hosts), list(counts), 12001, topology, resolve=lambda host: host)


class AllowList(unittest.TestCase):
    def test_topologies_that_list_their_senders(self):
        # (topology, accepted)
        for topology, accepted in [("mesh", True), ("ring2", True), ("ring", False),
                                   ("random:1:7", False)]:
            with self.subTest(topology):
                tasks = table(topology)
                if accepted:
                    qr.check_allow_list(tasks)
                else:
                    with self.assertRaisesRegex(qr.LayoutError, "--allow-list needs"):
                        qr.check_allow_list(tasks)

    def test_settings_carry_the_switch(self):
        task = table("mesh")[0]
        for allow_list, expected in [(False, None), (True, "true")]:
            ini = configparser.ConfigParser()
            ini.read_string(qr.settings_text(task, allow_list))
            self.assertEqual(ini["network"].get("allow-list"), expected)

    def test_refused_topology_starts_nothing(self):
        # Tasks on one address would all allow each other: three addresses.
        with tempfile.TemporaryDirectory() as tmp:
            result = subprocess.run(
                launcher_module.COMMAND + [
                    "--hosts", "127.0.0.1,127.0.0.2,127.0.0.3", "--index", "0", "--topology",
                    "ring", "--allow-list", "--workdir", tmp, "--", "touch", "started"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
            self.assertIn("--allow-list needs", result.stderr)
            self.assertEqual(list(Path(tmp).rglob("started")), [])

    @unittest.skipUnless(PROBE and Path(PROBE).exists(), "QUORVEL_PROBE is not built")
    def test_mesh_with_the_allow_list_hears_from_everyone(self):
        count = 3
        with tempfile.TemporaryDirectory() as tmp:
            block = os.environ.get("QUORVEL_PORT_BASE")
            base = ["--base-port", block] if block else []
            result = subprocess.run(
                launcher_module.COMMAND + ["--local", str(count), "--allow-list", "--workdir",
                                           tmp] + base + ["--", PROBE, "--timeout", "60"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr)
            expected = launcher_module.expected_senders("mesh", count)
            for task in range(count):
                directory = Path(tmp) / "local" / str(task)
                ini = configparser.ConfigParser()
                ini.read(directory / "quorvel.ini")
                self.assertEqual(ini["network"]["allow-list"], "true")
                report = launcher_module.read_probe_report(directory / "probe.txt")
                self.assertEqual(report["heard"], expected[task], "task %d" % task)


if __name__ == "__main__":
    unittest.main()
