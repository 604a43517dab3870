"""pagmo users' programs on quorvel.hpp and quorvel/pagmo.hpp, run as
quorvel-run lays them out on this machine (four tasks, ring2):

- four islands of a user's own problem with fair_replace{2}: every island
  hears from both neighbours and the migrants it reports taken are the ones
  its r_policy put into the population;
- the user program of the documentation, built with a plain compiler call
  against a scratch install of the build tree (headers, -lquorvel -lpagmo)
  and run as written.

Needs QUORVEL_RUN, QUORVEL_BUILD_DIR, QUORVEL_ISLANDS_EXE (the first
program, built by the test suite) and CXX.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
STEP_TIMEOUT = 300
# The start of a task's output line; a launcher may put "TASK: " before it.
LABEL = r"^(?:\d+: )?"


def run(command, **kwargs):
    """The command's output; its failure, with that output, fails the test."""
    try:
        return subprocess.check_output(command, stderr=subprocess.STDOUT, text=True,
                                       timeout=STEP_TIMEOUT, **kwargs)
    except subprocess.CalledProcessError as failure:
        raise AssertionError("%s failed:\n%s" % (command, failure.output))


def launch(quorvel_run, program, work, env):
    """The program in four tasks, ring2; returns the launcher's output."""
    # The source tree's launcher is a Python script; the installed one is
    # the native command.
    script = Path(quorvel_run).read_bytes()[:2] == b"#!"
    command = ([sys.executable] if script else []) + [
        str(quorvel_run), "--local", "4", "--topology", "ring2", "--workdir", str(work)]
    if os.environ.get("QUORVEL_PORT_BASE"):
        command += ["--base-port", os.environ["QUORVEL_PORT_BASE"]]
    return run(command + ["--", str(program)], env=env)


class PagmoUserPrograms(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="quorvel-pagmo-test-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_four_islands_take_migrants_through_their_r_policy(self):
        output = launch(os.environ["QUORVEL_RUN"], os.environ["QUORVEL_ISLANDS_EXE"],
                        self.work / "run", dict(os.environ))
        lines = re.findall(LABEL + r"island (.*)$", output, re.M)
        self.assertEqual(len(lines), 4, output)
        for line in lines:
            with self.subTest(line=line):
                fields = dict(item.split("=") for item in line.split())
                self.assertEqual(fields["sources"], "2", "both neighbours heard")
                self.assertGreater(int(fields["taken"]), 0)
                self.assertEqual(fields["taken"], fields["counted"])
                self.assertEqual(fields["dropped"], "0")

    def test_documented_program_builds_against_the_installed_headers_and_runs(self):
        prefix = self.work / "prefix"
        run(["cmake", "--install", os.environ["QUORVEL_BUILD_DIR"], "--prefix", str(prefix)])
        libdir = next(p.parent for p in prefix.glob("lib*/**/libquorvel.so"))
        program = self.work / "user_program"
        run([os.environ.get("CXX", "c++"), "-std=c++17", "-Wall", "-Wextra", "-Werror",
             "-I%s" % (prefix / "include"), str(HERE / "user_program.cpp"), "-o", str(program),
             "-L%s" % libdir, "-lquorvel", "-lpagmo"])
        env = dict(os.environ, LD_LIBRARY_PATH=str(libdir))
        output = launch(prefix / "bin" / "quorvel-run", program, self.work / "run", env)
        results = re.findall(LABEL + r"best (\S+) taken (\d+)$", output, re.M)
        self.assertEqual(len(results), 4, output)
        for best, _ in results:
            self.assertLess(float(best), 1e3)
        # An island that ends its 100 rounds before its neighbours begin
        # (a busy machine) takes nothing; the ones after it take its
        # migrants, which waited in their queues.
        self.assertGreater(sum(int(taken) for _, taken in results), 0)


if __name__ == "__main__":
    unittest.main()
