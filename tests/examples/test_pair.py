"""Two-process programs as a user runs them: examples/pair and the C
snippet of the README, each started twice in both orders, each process in a
working directory of its own whose node list names the other.

Needs QUORVEL_PAIR (the example's program); for the snippet CC,
QUORVEL_INCLUDE_DIR and QUORVEL_LIBRARY_DIR to build it against the library
under test.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from free_ports import free_ports  # noqa: E402

RUN_TIMEOUT = 90
# The first process must be waiting for its peer when the second starts.
HEAD_START = 1.0
GUID = r"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}"


def node_directories(work):
    """Two node directories, a and b, that list each other."""
    ports = free_ports(2)
    directories = []
    for name, own, peer in (("a", ports[0], ports[1]), ("b", ports[1], ports[0])):
        directory = Path(work, name)
        directory.mkdir()
        (directory / "quorvel.ini").write_text(
            "[network]\nbind-address = 127.0.0.1\nbind-port = %d\n" % own)
        (directory / "nodes.txt").write_text("127.0.0.1:%d\n" % peer)
        directories.append(directory)
    return directories


def run_pair(program, first_is_a):
    """Runs `program` in both directories, the second after a head start of
    the first; returns {name: (exit status, output)}."""
    with tempfile.TemporaryDirectory() as work:
        directories = node_directories(work)
        if not first_is_a:
            directories.reverse()
        processes = []
        for index, directory in enumerate(directories):
            if index:
                time.sleep(HEAD_START)
            processes.append((directory.name, subprocess.Popen(
                [program], cwd=str(directory), stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, text=True)))
        results = {}
        for name, process in processes:
            try:
                output, _ = process.communicate(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                output, _ = process.communicate()
                output += "\n(killed after %d s)" % RUN_TIMEOUT
            results[name] = (process.returncode, output)
        return results


@unittest.skipUnless(os.environ.get("QUORVEL_PAIR"), "QUORVEL_PAIR not set")
class PairExample(unittest.TestCase):
    def test_either_start_order_exchanges_every_candidate(self):
        for first_is_a in (True, False):
            with self.subTest(first="a" if first_is_a else "b"):
                results = run_pair(os.environ["QUORVEL_PAIR"], first_is_a)
                guids = {}
                for name, (status, output) in results.items():
                    self.assertEqual(status, 0, output)
                    guids[name] = re.search("this node is (%s)" % GUID, output).group(1)
                for name, other in (("a", "b"), ("b", "a")):
                    received = re.findall(r"received generation (\d+): (.*) from (%s)" % GUID,
                                          results[name][1])
                    self.assertEqual(sorted((int(g), v, s) for g, v, s in received),
                                     [(g, "%g %g" % (g, g / 2), guids[other]) for g in (1, 2, 3)],
                                     results[name][1])


@unittest.skipUnless(os.environ.get("QUORVEL_LIBRARY_DIR"), "QUORVEL_LIBRARY_DIR not set")
class ReadmeSnippet(unittest.TestCase):
    """The C program in the README, built and run as written."""

    def build_snippet(self, work):
        readme = (REPO / "README.md").read_text()
        snippet = re.search(r"```c\n(.*?)```", readme, re.S)
        self.assertIsNotNone(snippet, "README.md has no C snippet")
        source = Path(work, "snippet.c")
        source.write_text(snippet.group(1))
        program = Path(work, "snippet")
        library_dir = os.environ["QUORVEL_LIBRARY_DIR"]
        subprocess.run([os.environ.get("CC", "cc"), "-std=c99", "-Wall", "-Wextra", "-Werror",
                        "-pedantic", str(source), "-o", str(program),
                        "-I" + os.environ["QUORVEL_INCLUDE_DIR"], "-L" + library_dir,
                        "-Wl,-rpath," + library_dir, "-lquorvel"],
                       check=True, timeout=RUN_TIMEOUT)
        return str(program)

    def test_snippet_receives_its_peers_candidate_in_either_order(self):
        with tempfile.TemporaryDirectory() as work:
            program = self.build_snippet(work)
            for first_is_a in (True, False):
                with self.subTest(first="a" if first_is_a else "b"):
                    for name, (status, output) in run_pair(program, first_is_a).items():
                        self.assertEqual(status, 0, output)
                        self.assertIn("received 3 values, generation 1, first 1", output,
                                      "%s:\n%s" % (name, output))


if __name__ == "__main__":
    unittest.main()
