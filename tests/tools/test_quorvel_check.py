"""quorvel-check on a table of node directories: each case is a quorvel.ini
and a node list, the exit status the checker must give, and the findings it
must print, as "file:line: severity" with a piece of the message. A case
passes only if exactly these findings are printed.

Needs QUORVEL_CHECK, the checker under test.
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = os.environ.get("QUORVEL_CHECK", "quorvel-check")
LAUNCHER = Path(__file__).resolve().parents[2] / "tools" / "quorvel-run"
TIMEOUT = 60

INI = "[network]\nbind-address = 127.0.0.1\nbind-port = 12001\n"
PEERS = "127.0.0.1:12002\n127.0.0.1:12003\n"

# name: (quorvel.ini or None, nodes.txt or None, exit status,
#        [(location, severity, piece of the message), ...])
CASES = {
    "clean": (INI, PEERS, 0, []),
    "clean with CRLF line ends": (INI.replace("\n", "\r\n"), PEERS.replace("\n", "\r\n"), 0, []),
    "clean local-only node without peers": (
        INI + "[debug]\nlocal-only = true\n", "", 0, []),
    # --- node list
    "digits after the port are dropped": (
        INI, "127.0.0.1:231x02\n", 1, [("nodes.txt:1", "error", "read as 231")]),
    "comment line": (
        INI, "# the peers\n127.0.0.1:12002\n", 1,
        [("nodes.txt:1", "error", "no comments; the library stops reading the list here")]),
    "blank line inside and at the end": (
        INI, "127.0.0.1:12002\n\n127.0.0.1:12003\n\n", 1,
        [("nodes.txt:2", "error", "blank line"), ("nodes.txt:4", "error", "blank line")]),
    "only the first refusal stops the list": (
        INI, "#a\n#b\n", 1,
        [("nodes.txt:1", "error", "stops reading"), ("nodes.txt:2", "error", "no comments")]),
    "host name": (
        INI, "node7:12002\n", 1, [("nodes.txt:1", "error", "host names are not resolved")]),
    "IPv6 with and without brackets": (
        INI, "[::1]:12002\n", 1, [("nodes.txt:1", "error", "IPv6")]),
    "bare IPv6": (INI, "fe80::1:12002\n", 1, [("nodes.txt:1", "error", "IPv6")]),
    "two ports": (
        INI, "10.0.0.1:80:81\n", 1, [("nodes.txt:1", "error", "No port specified")]),
    "address the library refuses": (
        INI, "10.0.0.256:80\n", 1,
        [("nodes.txt:1", "error", "Invalid IPv4 address specified in node file: 10.0.0.256")]),
    "port out of range": (
        INI, "10.0.0.1:65536\n", 1, [("nodes.txt:1", "error", "Invalid port specified")]),
    "duplicate entry": (
        INI, "127.0.0.1:12002\n127.0.0.1:12002\n", 0,
        [("nodes.txt:2", "warning", "again (first on line 1)")]),
    "duplicate through overlapping ranges": (
        INI, "10.0.0.1-10.0.0.3:80\n10.0.0.3-10.0.0.4:80\n", 0,
        [("nodes.txt:2", "warning", "10.0.0.3:80 again (first on line 1)")]),
    "own address and port": (
        INI, "127.0.0.1:12001\n127.0.0.1:12002\n", 0,
        [("nodes.txt:1", "note", "own address and port: the node skips it")]),
    "listening on every address and naming this host": (
        INI.replace("127.0.0.1", "0.0.0.0"), "127.0.0.1:12001\n127.0.0.1:12002\n", 0,
        [("nodes.txt:1", "warning", "connects to itself once, then drops the entry")]),
    "range of many nodes": (
        INI, "10.0.0.1-10.0.1.44:12001\n", 0, [("nodes.txt:1", "warning", "300 nodes")]),
    "range beyond what a node serves": (
        INI, "10.0.0.0-10.0.8.0:12001\n", 1,
        [("nodes.txt:1", "error", "more nodes than a node can serve")]),
    "missing node list": (INI, None, 1, [("nodes.txt", "error", "cannot be read")]),
    "empty node list": (INI, "", 1, [("nodes.txt", "error", "empty")]),
    # --- settings file
    "missing settings file": (None, PEERS, 1, [("quorvel.ini", "error", "reads no node list")]),
    "unknown key": (
        "[network]\nbind_port = 12001\n", PEERS, 1,
        [("quorvel.ini:2", "error", "did you mean 'bind-port'")]),
    "key in the wrong section": (
        "[general]\nbind-port = 12001\n", PEERS, 1,
        [("quorvel.ini:2", "error", "belongs in [network]")]),
    "key outside any section": (
        "bind-port = 12001\n", PEERS, 1, [("quorvel.ini:1", "error", "outside any section")]),
    "unknown section": (
        "[netwrk]\nbind-port = 12001\n", PEERS, 1,
        [("quorvel.ini:1", "error", "[netwrk]"), ("quorvel.ini:2", "error", "belongs in [network]")]),
    "section header without bracket": (
        "[network\nbind-port = 12001\n", PEERS, 1, [("quorvel.ini:1", "error", "without ']'")]),
    "line without equals sign": (
        INI + "bind-port 12002\n", PEERS, 1, [("quorvel.ini:4", "error", "ignores it")]),
    "port that is no number": (
        INI.replace("12001", "12x"), PEERS, 1, [("quorvel.ini:3", "error", "not a number")]),
    "port out of the range": (
        INI.replace("12001", "70000"), PEERS, 1, [("quorvel.ini:3", "error", "out of range")]),
    "port 0": (INI.replace("12001", "0"), PEERS, 1, [("quorvel.ini:3", "error", "cannot start")]),
    "privileged port": (
        INI.replace("12001", "1000"), PEERS, 0, [("quorvel.ini:3", "warning", "privileged")]),
    "bind address as a host name": (
        INI.replace("127.0.0.1", "localhost"), PEERS, 1,
        [("quorvel.ini:2", "error", "not an IPv4 address")]),
    "bind address in IPv6": (
        INI.replace("127.0.0.1", "::1"), PEERS, 1, [("quorvel.ini:2", "error", "IPv6")]),
    "switches in the usual spellings": (
        INI + "allow-list = YES\n[debug]\nloopback-candidates = True\nlocal-only = off\n", PEERS,
        0, []),
    "debug switch that is no switch": (
        INI + "[debug]\nloopback-candidates = enabled\n", PEERS, 1,
        [("quorvel.ini:5", "error", "leaves 'loopback-candidates' off")]),
    "queue budget": (INI + "queue-budget-mb = 16\n", PEERS, 0, []),
    "queue budget out of range": (
        INI + "queue-budget-mb = 0\n", PEERS, 1,
        [("quorvel.ini:4", "error", "out of range 1..65536")]),
    "allow-list that is no switch": (
        INI + "allow-list = ture\n", PEERS, 1,
        [("quorvel.ini:4", "error", "the node refuses to initialize")]),
    "comment after a value": (
        INI.replace("12001", "12001   ; the port"), PEERS, 1,
        [("quorvel.ini:3", "error", "comments must stand on a line of their own")]),
    "key given twice": (
        INI + "BIND-PORT = 12005\n", PEERS, 1,
        [("quorvel.ini:3", "error", "given again on line 4")]),
    "local-only with peers listed": (
        INI + "[debug]\nlocal-only = true\n", PEERS, 0,
        [("quorvel.ini:5", "warning", "is not read")]),
}


def finding_key(line):
    """("file:line", "severity") of one printed finding."""
    location, severity, _ = line.split(": ", 2)
    return location, severity


class CheckerTable(unittest.TestCase):
    def run_check(self, ini, nodes, *arguments):
        with tempfile.TemporaryDirectory() as work:
            if ini is not None:
                Path(work, "quorvel.ini").write_text(ini, newline="")
            if nodes is not None:
                Path(work, "nodes.txt").write_text(nodes, newline="")
            done = subprocess.run([CHECK, *arguments], cwd=work, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        return done.returncode, done.stdout.splitlines(), done.stderr

    def test_table(self):
        for name, (ini, nodes, status, expected) in CASES.items():
            with self.subTest(case=name):
                code, lines, stderr = self.run_check(ini, nodes)
                self.assertEqual(code, status, "\n".join(lines) + stderr)
                self.assertEqual([finding_key(l) for l in lines],
                                 [(loc, sev) for loc, sev, _ in expected], "\n".join(lines))
                for line, (_, _, piece) in zip(lines, expected):
                    self.assertIn(piece, line)

    def test_directory_argument_and_file_argument_name_the_files_so(self):
        with tempfile.TemporaryDirectory() as work:
            node = Path(work, "node-3")
            node.mkdir()
            (node / "quorvel.ini").write_text(INI)
            (node / "nodes.txt").write_text("127.0.0.1:5x\n")
            for argument in (str(node), str(node / "quorvel.ini")):
                with self.subTest(argument=argument):
                    done = subprocess.run([CHECK, argument], stdout=subprocess.PIPE, text=True,
                                          timeout=TIMEOUT)
                    self.assertEqual(done.returncode, 1)
                    self.assertTrue(done.stdout.startswith(str(node / "nodes.txt") + ":1: error:"),
                                    done.stdout)

    def test_usage_errors_exit_2_with_one_line(self):
        for arguments in (["--many"], ["--many", "x"], ["--bogus"]):
            with self.subTest(arguments=arguments):
                code, lines, stderr = self.run_check(INI, PEERS, *arguments)
                self.assertEqual(code, 2)
                self.assertEqual(lines, [])
                self.assertIn("quorvel-check: error:", stderr)

    def test_open_file_limit_below_what_the_list_needs(self):
        # The library's own figure: 2 x 40 + 24 descriptors for 40 nodes;
        # the checker warns when its soft limit is below it, as the node
        # would at start.
        import resource
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        nodes = "10.0.0.1-10.0.0.40:12002\n"
        for soft, warned in ((64, True), (104, False)):
            with self.subTest(soft=soft), tempfile.TemporaryDirectory() as work:
                Path(work, "quorvel.ini").write_text(INI)
                Path(work, "nodes.txt").write_text(nodes)
                done = subprocess.run(
                    [CHECK], cwd=work, stdout=subprocess.PIPE, text=True, timeout=TIMEOUT,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(
                    any("40 nodes may need 104 descriptors" in l for l in done.stdout.splitlines()),
                    warned, done.stdout)

    def test_many_sets_the_range_warning(self):
        code, lines, _ = self.run_check(INI, "10.0.0.1-10.0.0.20:12001\n", "--many", "10")
        self.assertEqual(code, 0)
        self.assertEqual([finding_key(l) for l in lines], [("nodes.txt:1", "warning")])

    def test_help_lists_the_options_with_defaults(self):
        done = subprocess.run([CHECK, "--help"], stdout=subprocess.PIPE, text=True,
                              timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0)
        self.assertIn("--many N", done.stdout)
        self.assertIn("default: 256", done.stdout)


@unittest.skipUnless(LAUNCHER.exists(), "tools/quorvel-run is not there")
class LauncherOutput(unittest.TestCase):
    """What quorvel-run lays out reads as written, in every topology."""

    def check_layout(self, *launcher_arguments):
        with tempfile.TemporaryDirectory() as work:
            subprocess.run([sys.executable, str(LAUNCHER), "--workdir", work,
                            *launcher_arguments, "--", "true"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=TIMEOUT)
            tasks = sorted(str(p.parent) for p in Path(work).glob("*/*/quorvel.ini"))
            self.assertTrue(tasks)
            done = subprocess.run([CHECK, *tasks], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
            self.assertEqual((done.returncode, done.stdout), (0, ""), done.stdout)

    def test_local_layouts(self):
        for topology in ("mesh", "ring", "ring2", "random:2"):
            with self.subTest(topology=topology):
                self.check_layout("--local", "4", "--base-port", "0", "--topology", topology)

    def test_single_task_without_peers(self):
        self.check_layout("--local", "1", "--base-port", "0")

    def test_host_list_layout(self):
        self.check_layout("--hosts", "10.0.0.1:2,10.0.0.2:2", "--index", "1", "--topology", "ring2")


if __name__ == "__main__":
    unittest.main()
