"""The native quorvel-run against the Python launcher it stands in for.

It starts plain --local lines itself and hands every other line to the
Python launcher; for the lines it starts, both must lay out the same
directories and give the tasks the same arguments and environment."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import launcher_module

NATIVE = os.environ.get("QUORVEL_RUN_NATIVE")
PYTHON = [sys.executable, str(launcher_module.LAUNCHER)]

# What a task records of what it was given, in its task directory.
RECORD = ('printf "%s\\n" "$PWD" "$@" > argv.txt; '
          'env | grep ^QUORVEL_ | grep -v _FD= | sort > env.txt')


def snapshot(root):
    """Every file under `root`, by relative path, with the launch directory
    written as LAUNCH so that two launch directories compare equal."""
    files = {}
    for path in sorted(Path(root).rglob("*")):
        if path.is_file():
            files[str(path.relative_to(root))] = path.read_text().replace(str(root), "ROOT")
    return files


@unittest.skipUnless(NATIVE, "QUORVEL_RUN_NATIVE names no native quorvel-run")
class NativeLauncher(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quorvel-native-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        # A stand-in for the Python launcher that only says it was asked.
        self.stand_in = self.tmp / "stand-in"
        self.stand_in.write_text("#!/bin/sh\necho handed over \"$@\"\nexit 3\n")
        self.stand_in.chmod(0o755)

    def launch(self, command, argv, where, env=None):
        where.mkdir(parents=True, exist_ok=True)
        (where / "data.txt").write_text("x")
        return subprocess.run(command + argv, cwd=where, env=env or self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=60)

    def test_plain_local_lines_lay_out_what_the_python_launcher_does(self):
        program = ["--", "sh", "-c", RECORD, "task", "data.txt", "--in=data.txt", "out.txt"]
        lines = [
            ["--local", "3"],
            ["--local=4", "--topology", "ring2", "--level", "2", "--no-label"],
            ["--local", "5", "--topology=random:2:7", "--allow-list", "--workdir", "w/x"],
            ["--local", "4", "--topology", "random:3", "--base-port", "13000",
             "--no-kill-on-bad-exit", "--grace", "0.5", "--barrier-timeout", "30"],
            ["--local", "1", "--topology", "ring", "--label"],
        ]
        for argv in lines:
            with self.subTest(argv=argv):
                runs = {}
                for name, command in (("native", [NATIVE]), ("python", PYTHON)):
                    where = self.tmp / name / "launch"
                    env = dict(self.env, QUORVEL_RUN_SCRIPT=str(self.stand_in))
                    result = self.launch(command, argv + program, where, env)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertNotIn("handed over", result.stdout)
                    runs[name] = (snapshot(where), sorted(result.stdout.splitlines()),
                                  result.stderr.replace(str(where), "ROOT"))
                self.assertEqual(runs["native"], runs["python"])

    def test_other_lines_go_to_the_python_launcher_untouched(self):
        env = dict(self.env, QUORVEL_RUN_SCRIPT=str(self.stand_in))
        others = [
            ["--help"],
            ["--hosts", "127.0.0.1", "--index", "0", "--", "true"],
            ["--local", "2", "--topology", "star", "--", "true"],
            ["--local", "0", "--", "true"],
            ["--local", " 2", "--", "true"],
            ["--local", "2", "--level", "6", "--", "true"],
            ["--local", "2", "--", "no-such-program-quorvel"],
            ["--local", "2", "--base-port", "65535", "--", "true"],
            ["--workdir", "w"],
        ]
        for argv in others:
            with self.subTest(argv=argv):
                result = self.launch([NATIVE], argv, self.tmp / "other", env)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(result.stdout, "handed over %s\n" % " ".join(argv))
                self.assertFalse((self.tmp / "other" / "quorvel-work").exists())

    def test_a_launcher_that_cannot_hand_over_says_so(self):
        env = dict(self.env, QUORVEL_RUN_SCRIPT=str(self.tmp / "missing"))
        result = self.launch([NATIVE], ["--help"], self.tmp / "other", env)
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot start the launcher", result.stderr)
        self.assertIn(str(self.tmp / "missing"), result.stderr)


if __name__ == "__main__":
    unittest.main()
