"""The Python package as a user gets it: the wheel the build made
(build/python/dist), installed with pip, offline, into virtual environments
made without the system's site packages by each interpreter at hand (the
system's, and the first python3 on PATH when that is another, as pyenv's
is, with no `wheel` module), then used by two node processes that exchange
payloads through it.

Needs QUORVEL_LIBRARY (the library under test), QUORVEL_WHEEL (the wheel)
and QUORVEL_VENV_PYTHON (the system's interpreter).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from free_ports import free_ports  # noqa: E402
STEP_TIMEOUT = 120
NODE_TIMEOUT = 60

# One node: waits for its one peer, sends a best solution (a numpy array)
# and a candidate (a list) once, then takes in what the peer sent. Prints
# one JSON line.
NODE_SCRIPT = textwrap.dedent("""
    import json, sys, time
    import quorvel

    name = sys.argv[1]
    out = {"module": quorvel.__file__}
    with quorvel.Node(level=quorvel.LOG_ERROR) as node:
        out["reached"] = node.wait_for_peers(1, timeout=30.0)
        out["outbound"] = node.peer_count().outbound
        me = node.local_guid
        node.broadcast_best([v * (2 if name == "b" else 1) for v in (1.0, 2.0, 3.0)], 5)
        node.broadcast_candidate([0.25] * 4, 6)
        best, candidate = None, None
        deadline = time.monotonic() + 30.0
        while (best is None or candidate is None) and time.monotonic() < deadline:
            best = best or node.pop_best()
            candidate = candidate or node.pop_candidate(as_numpy=False)
            time.sleep(0.01)
        out["best"] = None if best is None else [type(best[0]).__name__, best[0], best[1]]
        out["candidate"] = None if candidate is None else [candidate[0], candidate[1]]
        out["me"] = str(me)
        out["heard_from"] = None if best is None else str(best[2])
    print("RESULT " + json.dumps(out), flush=True)
""")


def run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=STEP_TIMEOUT, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (command, done.returncode, done.stdout))
    return done.stdout


def interpreters():
    """The system's interpreter and, when it is another one, the first
    python3 on PATH; each must be Python >= 3.8 with venv and ensurepip."""
    found = []
    for python in (os.environ.get("QUORVEL_VENV_PYTHON"), shutil.which("python3")):
        if python and os.path.realpath(python) not in [os.path.realpath(p) for p in found]:
            found.append(python)
    return found


class PackageInVirtualEnvironment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="quorvel-venv-test-"))
        wheel = os.environ["QUORVEL_WHEEL"]
        cls.venvs = {}
        for number, interpreter in enumerate(interpreters()):
            venv = cls.work / ("venv-%d" % number)
            run([interpreter, "-m", "venv", str(venv)])
            python = str(venv / "bin" / "python")
            run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", wheel],
                env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
            cls.venvs[interpreter] = (venv, python)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def python_env(self):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONPATH", None)
        return env

    def test_installed_package_is_the_one_imported_with_its_type_marker(self):
        self.assertTrue(self.venvs)
        for interpreter, (venv, python) in self.venvs.items():
            with self.subTest(interpreter=interpreter):
                out = run([python, "-c",
                           "import json, quorvel, quorvel.deap, pathlib;"
                           "p = pathlib.Path(quorvel.__file__).parent;"
                           "print(json.dumps([str(p), (p / 'py.typed').exists(),"
                           " quorvel.__version__]))"],
                          env=self.python_env(), cwd=str(self.work))
                where, typed, version = json.loads(out.strip().splitlines()[-1])
                self.assertTrue(where.startswith(str(venv)), where)
                self.assertTrue(typed)
                self.assertEqual(version, os.environ.get("QUORVEL_VERSION", version))

    def test_two_processes_exchange_through_the_installed_package(self):
        for number, (interpreter, (venv, python)) in enumerate(self.venvs.items()):
            with self.subTest(interpreter=interpreter):
                self.exchange(self.work / ("exchange-%d" % number), venv, python)

    def exchange(self, work, venv, python):
        ports = free_ports(2)
        nodes = {}
        for name, own, peer in (("a", ports[0], ports[1]), ("b", ports[1], ports[0])):
            directory = work / ("node-" + name)
            directory.mkdir(parents=True)
            (directory / "quorvel.ini").write_text(
                "[network]\nbind-address = 127.0.0.1\nbind-port = %d\n" % own)
            (directory / "nodes.txt").write_text("127.0.0.1:%d\n" % peer)
            nodes[name] = subprocess.Popen([python, "-c", NODE_SCRIPT, name],
                                           cwd=str(directory), env=self.python_env(),
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                           text=True)
        results = {}
        for name, process in nodes.items():
            try:
                output, _ = process.communicate(timeout=NODE_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                output, _ = process.communicate()
                self.fail("node %s did not finish:\n%s" % (name, output))
            lines = [l for l in output.splitlines() if l.startswith("RESULT ")]
            self.assertEqual(process.returncode, 0, output)
            self.assertTrue(lines, output)
            results[name] = json.loads(lines[-1][len("RESULT "):])

        for name, other, factor in (("a", "b", 2), ("b", "a", 1)):
            got = results[name]
            self.assertTrue(got["module"].startswith(str(venv)), got["module"])
            self.assertTrue(got["reached"])
            self.assertEqual(got["outbound"], 1)
            self.assertEqual(got["best"], ["list", [1.0 * factor, 2.0 * factor, 3.0 * factor], 5])
            self.assertEqual(got["candidate"], [[0.25] * 4, 6])
            self.assertEqual(got["heard_from"], results[other]["me"])


if __name__ == "__main__":
    unittest.main()
