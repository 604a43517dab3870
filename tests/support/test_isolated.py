"""Tests of tests/support/isolated, the wrapper every node-starting test runs
under: a node listening on the host's loopback cannot be reached from inside
it, and without a namespace each test gets a port block of its own and says
that it shares the host's network.
"""

import os
import socket
import subprocess
import sys
import textwrap
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ISOLATED = HERE / "isolated"
REPO = HERE.parents[1]
TIMEOUT = 60

# Connects to the port in argv[1] on 127.0.0.1; prints the outcome, then the
# port block it was given ("-" when none).
PROBE = textwrap.dedent("""
    import os, socket, sys
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", int(sys.argv[1])))
        print("connected")
    except OSError as e:
        print("refused" if isinstance(e, ConnectionRefusedError) else "error %s" % e)
    print("block", os.environ.get("QUORVEL_PORT_BASE", "-"), os.environ.get("QUORVEL_PORT_COUNT", "-"))
""")


def run_isolated(mode, *command):
    env = dict(os.environ, QUORVEL_TEST_ISOLATION=mode)
    for name in ("QUORVEL_PORT_BASE", "QUORVEL_PORT_COUNT"):
        env.pop(name, None)
    return subprocess.run([str(ISOLATED), *command], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)


def can_namespace():
    return os.geteuid() == 0 and run_isolated("netns", "true").returncode == 0


class Isolated(unittest.TestCase):
    def setUp(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.addCleanup(self.listener.close)
        self.port = str(self.listener.getsockname()[1])

    @unittest.skipUnless(can_namespace(), "needs root and network namespaces")
    def test_namespace_hides_the_hosts_loopback(self):
        done = run_isolated("netns", sys.executable, "-c", PROBE, self.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split("\n")[:2], ["refused", "block - -"], done.stderr)
        self.assertEqual(done.stderr, "", "an isolated test is silent about it")

    def test_without_namespace_each_test_gets_its_own_block_and_says_so(self):
        # Two at once, as ctest -j runs them: the first holds its block while
        # the second picks one.
        with subprocess.Popen([str(ISOLATED), sys.executable, "-c",
                               "import os, sys; print(os.environ['QUORVEL_PORT_BASE'], flush=True);"
                               " sys.stdin.read()"],
                              env=dict(os.environ, QUORVEL_TEST_ISOLATION="ports"),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True) as hold:
            try:
                held = int(hold.stdout.readline())
                done = run_isolated("ports", sys.executable, "-c", PROBE, self.port)
            finally:
                hold.stdin.close()
                hold.wait(timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        outcome, block = done.stdout.split("\n")[:2]
        self.assertEqual(outcome, "connected", "the host's network is shared")
        _, base, count = block.split()
        self.assertNotEqual(int(base), held)
        self.assertGreaterEqual(abs(int(base) - held), int(count), "blocks overlap")
        self.assertLessEqual(int(base) + int(count), 32768, "block in the ephemeral range")
        lines = done.stderr.strip().split("\n")
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertIn("NOT ISOLATED", lines[0])
        self.assertIn("%s-%d" % (base, int(base) + int(count) - 1), lines[0])

    def test_block_ports_are_what_the_port_helper_hands_out(self):
        code = ("import sys; sys.path.insert(0, %r); from free_ports import free_ports;"
                " print(*free_ports(3)); import os; print(os.environ['QUORVEL_PORT_BASE'],"
                " os.environ['QUORVEL_PORT_COUNT'])" % str(REPO / "python"))
        done = run_isolated("ports", sys.executable, "-c", code)
        self.assertEqual(done.returncode, 0, done.stderr)
        ports, block = done.stdout.split("\n")[:2]
        ports = [int(p) for p in ports.split()]
        base, count = (int(v) for v in block.split())
        self.assertEqual(len(set(ports)), 3)
        for port in ports:
            self.assertTrue(base <= port < base + count, (port, base, count))

    def test_bad_mode_is_a_usage_error(self):
        done = run_isolated("sometimes", "true")
        self.assertEqual(done.returncode, 2)
        self.assertIn("QUORVEL_TEST_ISOLATION", done.stderr)


if __name__ == "__main__":
    unittest.main()
