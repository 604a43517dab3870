"""The launcher's layout as a pure function: Slurm variables, host lists and
host files into the global (address, port) table and every task's node
list; and the command line's refusals (exit status 2, nothing started)."""

import configparser
import contextlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import launcher_module

qr = launcher_module.load()

ADDRESSES = {"n01": "10.7.0.1", "n02": "10.7.0.2", "n03": "10.7.0.3", "n04": "10.7.0.4",
             "lo": "127.0.1.1", "lo2": "127.0.0.2", "alias": "10.7.0.1"}


def resolve(host):
    if host not in ADDRESSES:
        raise qr.LayoutError("host %r does not resolve" % host)
    return ADDRESSES[host]


def expand(text):
    table = {"n[01-03]": ["n01", "n02", "n03"], "n[01-04]": ["n01", "n02", "n03", "n04"],
             "n01": ["n01"]}
    return table[text]


def step(nodes, per_node, ntasks, procid=0, nodeid=0, localid=0, **extra):
    env = {"SLURM_STEP_NODELIST": nodes, "SLURM_STEP_TASKS_PER_NODE": per_node,
           "SLURM_NTASKS": str(ntasks), "SLURM_PROCID": str(procid), "SLURM_NODEID": str(nodeid),
           "SLURM_LOCALID": str(localid), "SLURM_JOB_ID": "41", "SLURM_STEP_ID": "3"}
    env.update(extra)
    return env


def slurm_table(env, topology="mesh", base_port=12001):
    placement = qr.slurm_placement(env, expand=expand)
    tasks = qr.layout(placement.hosts, placement.counts, base_port, topology,
                      placement.distribution, placement.seed, resolve=resolve)
    qr.check_own_entry(tasks, placement)
    return placement, tasks


class SlurmLayout(unittest.TestCase):
    # (name, env, expected endpoints in task order)
    CASES = [
        ("3 hosts x 3 tasks", step("n[01-03]", "3(x3)", 9),
         ["10.7.0.1:12001", "10.7.0.1:12002", "10.7.0.1:12003",
          "10.7.0.2:12001", "10.7.0.2:12002", "10.7.0.2:12003",
          "10.7.0.3:12001", "10.7.0.3:12002", "10.7.0.3:12003"]),
        ("uneven 2(x3),1", step("n[01-04]", "2(x3),1", 7, procid=6, nodeid=3, localid=0),
         ["10.7.0.1:12001", "10.7.0.1:12002", "10.7.0.2:12001", "10.7.0.2:12002",
          "10.7.0.3:12001", "10.7.0.3:12002", "10.7.0.4:12001"]),
        ("uneven 1,3", step("n[01-03]", "1,3,1", 5, procid=3, nodeid=1, localid=2),
         ["10.7.0.1:12001", "10.7.0.2:12001", "10.7.0.2:12002", "10.7.0.2:12003",
          "10.7.0.3:12001"]),
        ("cyclic, uneven", step("n[01-03]", "2(x2),1", 5, procid=3, nodeid=0, localid=1,
                                SLURM_DISTRIBUTION="cyclic:block"),
         ["10.7.0.1:12001", "10.7.0.2:12001", "10.7.0.3:12001", "10.7.0.1:12002",
          "10.7.0.2:12002"]),
        ("plane of 2", step("n[01-03]", "3,2,2", 7, procid=6, nodeid=0, localid=2,
                            SLURM_DISTRIBUTION="plane", SLURM_DIST_PLANESIZE="2"),
         ["10.7.0.1:12001", "10.7.0.1:12002", "10.7.0.2:12001", "10.7.0.2:12002",
          "10.7.0.3:12001", "10.7.0.3:12002", "10.7.0.1:12003"]),
        ("one task", step("n01", "1", 1), ["10.7.0.1:12001"]),
    ]

    def test_tables(self):
        for name, env, endpoints in self.CASES:
            with self.subTest(name):
                placement, tasks = slurm_table(env)
                self.assertEqual([t.endpoint for t in tasks], endpoints)
                self.assertEqual([t.index for t in tasks], list(range(len(endpoints))))
                self.assertEqual(placement.job, "41.3")
                me = tasks[placement.index]
                self.assertEqual(me.host, placement.hosts[placement.node_id])
                self.assertEqual(me.local_id, placement.local_id)

    def test_every_task_of_a_step_computes_the_same_table(self):
        # Each task sees only its own SLURM_PROCID/NODEID/LOCALID.
        base = step("n[01-04]", "2(x3),1", 7)
        placed = [(0, 0, 0), (1, 0, 1), (2, 1, 0), (3, 1, 1), (4, 2, 0), (5, 2, 1), (6, 3, 0)]
        tables = []
        for procid, nodeid, localid in placed:
            env = dict(base, SLURM_PROCID=str(procid), SLURM_NODEID=str(nodeid),
                       SLURM_LOCALID=str(localid))
            tables.append(slurm_table(env, "random:3")[1])
        self.assertTrue(all(table == tables[0] for table in tables))

    def test_inconsistent_steps_are_refused(self):
        cases = [
            ("task count differs", step("n[01-03]", "3(x3)", 8)),
            ("fewer counts than hosts", step("n[01-03]", "3(x2)", 6)),
            ("unreadable counts", step("n[01-03]", "3(y3)", 9)),
            ("task not where the table puts it", step("n[01-03]", "3(x3)", 9, procid=4,
                                                      nodeid=2, localid=1)),
            ("arbitrary distribution", step("n[01-03]", "3(x3)", 9,
                                            SLURM_DISTRIBUTION="arbitrary")),
            ("no step variables", {"SLURM_JOB_ID": "41", "SLURM_PROCID": "0"}),
            ("no job id", {k: v for k, v in step("n01", "1", 1).items() if k != "SLURM_JOB_ID"}),
        ]
        for name, env in cases:
            with self.subTest(name), self.assertRaises(qr.LayoutError):
                slurm_table(env)

    def test_tasks_per_node_forms(self):
        for text, counts in [("2(x3),1", [2, 2, 2, 1]), ("16(x8)", [16] * 8), ("1", [1]),
                             ("4,2(x2),3", [4, 2, 2, 3])]:
            with self.subTest(text):
                self.assertEqual(qr.parse_tasks_per_node(text), counts)


class Topologies(unittest.TestCase):
    def test_lists_and_listeners(self):
        for topology in ("mesh", "ring", "ring2"):
            for count in (1, 2, 3, 7):
                with self.subTest(topology=topology, count=count):
                    tasks = qr.layout(["n01"], [count], 12001, topology, resolve=resolve)
                    heard = [set(qr.hears_from(tasks, t.index)) for t in tasks]
                    self.assertEqual(heard, launcher_module.expected_senders(topology, count))
                    for task in tasks:
                        self.assertNotIn(task.index, task.peers)
                        self.assertEqual(len(set(task.peers)), len(task.peers))

    def test_ring_lists_the_successor_only(self):
        tasks = qr.layout(["n01", "n02"], [2, 2], 12001, "ring", resolve=resolve)
        self.assertEqual([t.peers for t in tasks], [(1,), (2,), (3,), (0,)])

    def test_random_draws_are_shared_and_fixed(self):
        lists = qr.topology_peers("random:3", 10, seed=41)
        self.assertEqual(lists, qr.topology_peers("random:3", 10, seed=41))
        self.assertNotEqual(lists, qr.topology_peers("random:3", 10, seed=42))
        self.assertEqual(lists, qr.topology_peers("random:3:41", 10, seed=7))
        for task, peers in enumerate(lists):
            self.assertEqual(len(set(peers)), 3)
            self.assertNotIn(task, peers)
            self.assertTrue(all(0 <= p < 10 for p in peers))
        # Tasks on hosts with other Python versions must draw the same graph
        # (splitmix64: its first output for seed 0 is its published vector).
        self.assertEqual(qr._splitmix64(0)[1], 0xE220A8397B1DCDAF)
        self.assertEqual(qr.topology_peers("random:2:1", 5),
                         [(2, 3), (3, 4), (1, 4), (0, 1), (0, 2)])

    def test_refused_topologies(self):
        for topology, count in [("star", 4), ("random:4", 4), ("random:9", 3), ("random:", 3),
                                ("random:-1", 3), ("Mesh", 3)]:
            with self.subTest(topology), self.assertRaises(qr.LayoutError):
                qr.topology_peers(topology, count)


class HostLists(unittest.TestCase):
    def test_hosts_and_host_files(self):
        cases = [
            ("hosts", qr.parse_hosts("n01,n02:3, n03"), (["n01", "n02", "n03"], [1, 3, 1])),
            ("host file", qr.parse_hostfile("# cluster\nn01 slots=2\n\nn02:3  # big\nn03\n"),
             (["n01", "n02", "n03"], [2, 3, 1])),
            ("max_slots ignored", qr.parse_hostfile("n01 slots=2 max_slots=4\n"),
             (["n01"], [2])),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got, want)
        for bad in ("n01 slots=0\n", "n01 cpus=2\n", "n01:x\n", "# nothing\n"):
            with self.subTest(bad), self.assertRaises(qr.LayoutError):
                qr.parse_hostfile(bad)

    def test_one_address_twice_takes_the_next_ports(self):
        tasks = qr.layout(["n01", "alias", "n02"], [2, 1, 1], 12001, "mesh", resolve=resolve)
        self.assertEqual([t.endpoint for t in tasks],
                         ["10.7.0.1:12001", "10.7.0.1:12002", "10.7.0.1:12003",
                          "10.7.0.2:12001"])

    def test_refused_layouts(self):
        cases = [
            ("host does not resolve", ["n01", "nowhere"], [1, 1], 12001),
            ("loopback among several hosts", ["n01", "lo"], [1, 1], 12001),
            ("port above 65535", ["n01", "n02"], [1, 3], 65534),
            ("base port 0", ["n01"], [2], 0),
        ]
        for name, hosts, counts, base in cases:
            with self.subTest(name), self.assertRaises(qr.LayoutError):
                qr.layout(hosts, counts, base, "mesh", resolve=resolve)
        # Loopback addresses alone are this machine, and fine.
        self.assertEqual(qr.layout(["lo"], [2], 65534, "mesh", resolve=resolve)[1].endpoint,
                         "127.0.1.1:65535")
        self.assertEqual([t.endpoint for t in qr.layout(["lo", "lo2"], [1, 1], 12001, "mesh",
                                                        resolve=resolve)],
                         ["127.0.1.1:12001", "127.0.0.2:12001"])


class EphemeralPorts(unittest.TestCase):
    """Listening ports stay out of the range the kernel takes source ports
    from: a node connecting to a neighbour that is not listening yet can be
    given that neighbour's port as its own source port (a TCP self-connect),
    and the neighbour then cannot bind it."""

    RANGE = (32768, 60999)

    def test_blocks_against_the_range(self):
        cases = [  # (base port, tasks on one host, refused)
            (32764, 4, False), (32765, 4, True), (32768, 1, True), (60999, 1, True),
            (45000, 2, True), (61000, 4, False), (12001, 8, False)]
        for base, count, refused in cases:
            with self.subTest(base=base, count=count):
                if refused:
                    with self.assertRaisesRegex(qr.LayoutError, "ephemeral port range 32768-60999"):
                        qr.layout(["n01"], [count], base, "mesh", resolve=resolve,
                                  ephemeral=self.RANGE)
                else:
                    tasks = qr.layout(["n01"], [count], base, "mesh", resolve=resolve,
                                      ephemeral=self.RANGE)
                    self.assertEqual(tasks[-1].port, base + count - 1)

    def test_free_blocks_lie_outside_the_range(self):
        saved = {k: os.environ.pop(k) for k in ("QUORVEL_PORT_BASE", "QUORVEL_PORT_COUNT")
                 if k in os.environ}
        self.addCleanup(os.environ.update, saved)
        for ephemeral in ((1025, 60000), (20000, 65000), self.RANGE):
            with self.subTest(ephemeral=ephemeral):
                base = qr.free_port_block(4, ephemeral=ephemeral)
                self.assertTrue(base + 3 < ephemeral[0] or base > ephemeral[1], base)
        with self.assertRaises(qr.LayoutError):
            qr.free_port_block(4, ephemeral=(1025, 65535))

    def test_the_range_is_read_from_proc(self):
        with tempfile.NamedTemporaryFile("w") as source:
            source.write("40000\t50000\n")
            source.flush()
            self.assertEqual(qr.ephemeral_range(source.name), (40000, 50000))
        self.assertIsNone(qr.ephemeral_range("/nonexistent/ip_local_port_range"))


class HostlistExpansion(unittest.TestCase):
    """Slurm's own expansion, with a configuration made for the test (scontrol
    will not run without one)."""

    def setUp(self):
        if not shutil.which("scontrol"):
            self.skipTest("scontrol is not installed")
        self.tmp = tempfile.TemporaryDirectory()
        conf = Path(self.tmp.name) / "slurm.conf"
        conf.write_text("ClusterName=layout\nSlurmctldHost=localhost\nNodeName=n1\n"
                        "PartitionName=p Nodes=n1\n")
        self.env = dict(os.environ, SLURM_CONF=str(conf))

    def tearDown(self):
        self.tmp.cleanup()

    def run_expand(self, text):
        return qr.expand_hostlist(
            text, run=lambda *a, **k: subprocess.run(*a, env=self.env, **k))

    def test_expansion(self):
        self.assertEqual(self.run_expand("qn[1-3],login,x[08-10,2]"),
                         ["qn1", "qn2", "qn3", "login", "x08", "x09", "x10", "x2"])
        self.assertEqual(self.run_expand("r[1-2]-[3-4]"), ["r1-3", "r1-4", "r2-3", "r2-4"])
        for bad in ("n[3-1]", "/etc/hosts", ""):
            with self.subTest(bad), self.assertRaises(qr.LayoutError):
                self.run_expand(bad)


class CommandLine(unittest.TestCase):
    """The installed tool as a user meets it: what it writes, and what it
    refuses before it starts anything."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args, env=None):
        return subprocess.run(launcher_module.COMMAND + list(args),
                              cwd=self.dir, env=env or self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)

    def test_programs_are_found_on_path_as_shutil_finds_them(self):
        # The first executable file of that name along PATH; directories
        # and files without execute permission are passed over.
        for name in ("a", "b", "c"):
            (self.dir / name).mkdir()
        (self.dir / "a" / "tool").write_text("#!/bin/sh\n")
        (self.dir / "a" / "tool").chmod(0o644)
        (self.dir / "b" / "tool").mkdir()
        (self.dir / "c" / "tool").write_text("#!/bin/sh\n")
        (self.dir / "c" / "tool").chmod(0o755)
        dirs = [str(self.dir / d) for d in ("a", "b", "c")]
        for path in (os.pathsep.join(dirs), os.pathsep.join(dirs[:2]), "", None,
                     os.pathsep + os.pathsep.join(dirs)):
            env = {} if path is None else {"PATH": path}
            for program in ("tool", "sh", "no-such-program"):
                with self.subTest(path=path, program=program):
                    found = shutil.which(program, path=env.get("PATH", os.defpath))
                    if found:
                        self.assertEqual(qr.find_program(program, env), os.path.abspath(found))
                    else:
                        with self.assertRaises(qr.LayoutError):
                            qr.find_program(program, env)

    def test_plain_command_lines_read_as_argparse_reads_them(self):
        # The launcher reads plain command lines itself and leaves the rest
        # to argparse: both must agree on every line it reads.
        plain = [
            ["--local", "4", "--topology", "ring2", "--workdir", "w", "--", "prog", "-x"],
            ["--local=2", "--no-label", "--grace=0", "--barrier-timeout", "5", "prog"],
            ["--hosts", "a:2,b", "--index", "1", "--level", "5", "--allow-list", "--", "p"],
            ["--hostfile", "hosts", "--index=0", "--base-port", "13000", "--", "--", "x"],
            ["--local", "1", "--kill-on-bad-exit", "--label", "--workdir=", "p", "--local", "9"],
            ["--local", " 3 ", "--topology", "random:2:7", "p"],
        ]
        others = [
            ["--help"], ["-h"], ["--loc", "4", "p"], ["--local", "4"], ["--local", "4", "--"],
            ["--local", "x", "p"], ["--level", "6", "--local", "1", "p"],
            ["--local", "1", "--hosts", "a", "--index", "0", "p"], ["--hosts", "a", "p"],
            ["--local", "1", "--index", "0", "p"], ["--local", "1", "--grace", "-1", "p"],
            ["--local", "1", "--barrier-timeout", "0", "p"], ["--local", "1", "--local", "2", "p"],
            ["--workdir", "-w", "--local", "1", "p"], ["--label=yes", "--local", "1", "p"],
            ["--local", "1", "--grace", "nan", "p"], ["-", "p"],
        ]
        for argv in plain + others:
            with self.subTest(argv=argv):
                quick = qr.parse_plain_arguments(argv)
                if argv in others:
                    self.assertIsNone(quick)
                    continue
                self.assertIsNotNone(quick)
                self.assertEqual(vars(quick), vars(qr.parse_any_arguments(argv)))

    def test_files_and_environment_of_a_task(self):
        result = self.run_tool("--hosts", "10.9.0.1:2,10.9.0.2", "--index", "1",
                               "--topology", "ring2", "--level", "4", "--base-port", "13000",
                               "--", "sh", "-c", "env | grep ^QUORVEL_ > env.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        task_dir = self.dir / "quorvel-work" / "local" / "1"
        ini = configparser.ConfigParser()
        ini.read(task_dir / "quorvel.ini")
        self.assertEqual(dict(ini["network"]), {"bind-address": "10.9.0.1", "bind-port": "13001"})
        self.assertEqual(ini["general"]["node-file"], "nodes.txt")
        self.assertNotIn("debug", ini)
        self.assertEqual((task_dir / "nodes.txt").read_text(), "10.9.0.1:13000\n10.9.0.2:13000\n")
        env = dict(line.split("=", 1) for line in (task_dir / "env.txt").read_text().splitlines())
        self.assertEqual(env["QUORVEL_TASK"], "1")
        self.assertEqual(env["QUORVEL_NTASKS"], "3")
        self.assertEqual(env["QUORVEL_PEERS"], "0,2")
        self.assertEqual(env["QUORVEL_HEARS_FROM"], "0,2")
        self.assertEqual(env["QUORVEL_LEVEL"], "4")
        self.assertEqual(env["QUORVEL_LAUNCH_DIR"], str(self.dir))
        self.assertEqual(result.stderr.count("\n"), 1)
        self.assertIn("task 1 of 3 at 10.9.0.1:13001", result.stderr)

    def test_under_a_slurm_step(self):
        env = dict(self.env, **step("n01", "2", 2, procid=1, localid=1))
        env["SLURM_STEP_NODELIST"] = "127.0.0.1"
        result = self.run_tool("--workdir", "w", "--", "sh", "-c", "pwd > here.txt", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        task_dir = self.dir / "w" / "41.3" / "1"
        self.assertEqual((task_dir / "here.txt").read_text().strip(), str(task_dir))
        self.assertEqual((task_dir / "nodes.txt").read_text(), "127.0.0.1:12001\n")

    def test_relative_paths_count_from_the_launch_directory(self):
        # The program and its arguments alike: `python3 my_island.py` finds
        # the script where the user started quorvel-run, though the task
        # runs in its task directory. What names nothing there is left as
        # written, and then counts from the task directory.
        (self.dir / "my_island.py").write_text(
            "import sys\nopen('args.txt', 'w').write(repr(sys.argv[1:]))\n")
        (self.dir / "data").mkdir()
        (self.dir / "data" / "in.txt").write_text("x")
        result = self.run_tool("--local", "2", "--", sys.executable, "my_island.py",
                               "data/in.txt", "--input=data/in.txt", "out.txt", "--seed=7")
        self.assertEqual(result.returncode, 0, result.stderr)
        for task in (0, 1):
            args = (self.dir / "quorvel-work" / "local" / str(task) / "args.txt").read_text()
            self.assertEqual(args, repr([str(self.dir / "data" / "in.txt"),
                                         "--input=%s" % (self.dir / "data" / "in.txt"),
                                         "out.txt", "--seed=7"]))

    def test_tasks_get_the_hard_descriptor_limit(self):
        # A node needs a descriptor per session; a soft limit of 1024 under
        # a far higher hard limit is common.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard <= 64:
            self.skipTest("hard RLIMIT_NOFILE %s leaves nothing to raise" % hard)
        lowered = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        for placement in (["--local", "1"], ["--hosts", "127.0.0.1", "--index", "0"]):
            with self.subTest(placement=placement[0]):
                result = subprocess.run(
                    launcher_module.COMMAND + placement +
                    ["--", "sh", "-c", "ulimit -n > limit.txt"], cwd=self.dir, env=self.env,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60,
                    preexec_fn=lowered)
                self.assertEqual(result.returncode, 0, result.stderr)
                limit = self.dir / "quorvel-work" / "local" / "0" / "limit.txt"
                self.assertEqual(limit.read_text().strip(), str(hard))

    def test_local_tasks_start_clean(self):
        # Whatever the launcher was started with, a task gets standard input
        # from /dev/null, the default SIGPIPE action, a process group of its
        # own and no descriptor but its standard streams and the barrier's.
        script = ("ls /proc/$$/fd; echo $QUORVEL_READY_FD $QUORVEL_GO_FD > barrier; "
                  "grep ^SigIgn: /proc/$$/status > sigign; readlink /proc/$$/fd/0 > stdin; "
                  "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > pgid")
        stray_read, stray_write = os.pipe()
        try:
            result = subprocess.run(
                launcher_module.COMMAND + ["--local", "2", "--", "sh", "-c", script],
                cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, timeout=60, pass_fds=(stray_read, stray_write))
        finally:
            os.close(stray_read)
            os.close(stray_write)
        self.assertEqual(result.returncode, 0, result.stderr)
        for task in (0, 1):
            directory = self.dir / "quorvel-work" / "local" / str(task)
            self.assertEqual((directory / "stdin").read_text().strip(), os.devnull)
            ignored = int((directory / "sigign").read_text().split()[1], 16)
            self.assertFalse(ignored & (1 << (signal.SIGPIPE - 1)), "SIGPIPE ignored")
            pid, group = (directory / "pgid").read_text().split()
            self.assertEqual(pid, group)
            fds = {int(line.split()[1]) for line in result.stdout.splitlines()
                   if line.startswith("%d: " % task)}
            barrier = {int(fd) for fd in (directory / "barrier").read_text().split()}
            self.assertEqual(fds, {0, 1, 2} | barrier)

    def test_a_task_without_peers_runs_alone(self):
        result = self.run_tool("--local", "1", "--", "true")
        self.assertEqual(result.returncode, 0, result.stderr)
        ini = configparser.ConfigParser()
        ini.read(self.dir / "quorvel-work" / "local" / "0" / "quorvel.ini")
        self.assertEqual(ini["debug"]["local-only"], "true")

    def test_local_returns_the_first_failure(self):
        result = self.run_tool("--local", "3", "--", "sh", "-c",
                               'test "$QUORVEL_TASK" = 1 && exit 5; exit 0')
        self.assertEqual(result.returncode, 5, result.stderr)
        result = self.run_tool("--local", "2", "--", "sh", "-c",
                               'test "$QUORVEL_TASK" = 0 && kill -9 $$; sleep 0.3; exit 3')
        self.assertEqual(result.returncode, 128 + 9, result.stderr)

    def test_a_failing_task_ends_the_others(self):
        # Task 2 fails at once; the others would sleep for a minute in a
        # child of their wrapper shell.
        script = ('test "$QUORVEL_TASK" = 2 && exit 4; sleep %s & echo $! > child; wait; '
                  'echo > finished')
        for flags, nap, ended in ((), "60", True), (("--no-kill-on-bad-exit",), "0.2", False):
            with self.subTest(flags=flags), tempfile.TemporaryDirectory() as work:
                result = self.run_tool("--local", "4", "--workdir", work, *flags, "--",
                                       "sh", "-c", script % nap)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertIn("task 2 exited with status 4", result.stderr)
                for task in (0, 1, 3):
                    directory = Path(work) / "local" / str(task)
                    self.assertEqual((directory / "finished").exists(), not ended, task)
                    child = directory / "child"
                    if ended and child.exists() and child.read_text().strip():
                        self.assertTrue(self.ends(int(child.read_text())),
                                        "task %d's child outlived the failure" % task)
                if ended:
                    self.assertIn("ending tasks 0, 1, 3 because task 2 failed", result.stderr)

    def test_signals_reach_every_task_process_group(self):
        # The pid file names the process that must end: the task itself, or
        # a child its wrapper shell started (non-interactive shells start
        # background children ignoring SIGINT: only the SIGKILL after the
        # grace period ends those).
        cases = [
            ("exec", "echo $$ > pid; exec sleep 60", signal.SIGTERM),
            ("wrapper with a child", "sleep 60 & echo $! > pid; wait", signal.SIGTERM),
            ("wrapper with a child, Ctrl-C", "sleep 60 & echo $! > pid; wait", signal.SIGINT),
            ("ignores SIGTERM", "trap '' TERM; echo $$ > pid; while :; do sleep 1; done",
             signal.SIGTERM),
        ]
        for name, script, signum in cases:
            with self.subTest(name), self.two_tasks(script) as (launcher, children):
                launcher.send_signal(signum)
                self.assertEqual(launcher.wait(timeout=30), 128 + signum)
                for child in children:
                    self.assertTrue(self.ends(child), "%d outlived its launcher" % child)

    def test_a_closed_output_ends_the_run(self):
        # `quorvel-run ... | head`: once nobody reads the tasks' output, a
        # quiet task must not be left running unseen when a loud one fails.
        script = ('echo $$ > pid; if [ "$QUORVEL_TASK" = 0 ]; then exec yes; '
                  'else exec sleep 120; fi')
        with self.two_tasks(script, stdout=subprocess.PIPE) as (launcher, children):
            launcher.stdout.readline()
            launcher.stdout.close()
            launcher.wait(timeout=60)
            for child in children:
                self.assertTrue(self.ends(child), "%d outlived the closed output" % child)

    @contextlib.contextmanager
    def two_tasks(self, script, stdout=subprocess.DEVNULL):
        """A launcher running `script` as two tasks, each writing the pid to
        watch to "pid", once both have; the launcher and those pids are
        killed at the end if still there."""
        children = []
        with tempfile.TemporaryDirectory() as work:
            launcher = subprocess.Popen(
                launcher_module.COMMAND + ["--local", "2", "--workdir", work, "--grace", "1",
                                           "--", "sh", "-c", script],
                cwd=self.dir, env=self.env, stdout=stdout, stderr=subprocess.DEVNULL)
            try:
                pid_files = [Path(work) / "local" / str(t) / "pid" for t in (0, 1)]
                deadline = time.monotonic() + 30
                while not all(p.exists() and p.read_text().strip() for p in pid_files):
                    self.assertLess(time.monotonic(), deadline, "tasks did not start")
                    time.sleep(0.05)
                children = [int(p.read_text()) for p in pid_files]
                yield launcher, children
            finally:
                if launcher.poll() is None:
                    launcher.kill()
                    launcher.wait()
                for child in [c for c in children if self.alive(c)]:
                    os.kill(child, signal.SIGKILL)

    def test_output_is_labelled_by_task(self):
        script = 'echo "out $QUORVEL_TASK"; echo err >&2; printf partial'
        result = self.run_tool("--local", "2", "--", "sh", "-c", script)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(result.stdout.splitlines()),
                         ["0: out 0", "0: partial", "1: out 1", "1: partial"])
        self.assertEqual(sorted(l for l in result.stderr.splitlines() if ": err" in l),
                         ["0: err", "1: err"])
        result = self.run_tool("--local", "2", "--no-label", "--", "sh", "-c", script)
        self.assertEqual(sorted(result.stdout.replace("partial", "\n").split()),
                         ["0", "1", "out", "out"])

    BARRIER_TASK = """if True:
        import os, select, sys, time
        task = int(os.environ["QUORVEL_TASK"])
        if task == int(sys.argv[1]):
            sys.exit(0)  # leaves without joining
        if task == 0:
            time.sleep(0.5)  # arrives last, by some margin
        arrived = time.monotonic_ns()
        os.write(int(os.environ["QUORVEL_READY_FD"]), b"%d\\n" % task)
        go = int(os.environ["QUORVEL_GO_FD"])
        if not select.select([go], [], [], 60)[0] or os.read(go, 1) != b"":
            sys.exit(9)
        open("times", "w").write("%d %d" % (arrived, time.monotonic_ns()))
    """

    def test_the_start_barrier_releases_every_task_together(self):
        # Every task is released only after the last one arrived; a task
        # that ends without joining counts as arrived, and does not hold the
        # others back.
        # A timeout longer than any clock counts must wait as well.
        for leaver, timeout in ((-1, "120"), (2, "120"), (-1, "1e300")):
            with self.subTest(leaver=leaver, timeout=timeout), \
                    tempfile.TemporaryDirectory() as work:
                result = self.run_tool("--local", "3", "--workdir", work, "--barrier-timeout",
                                       timeout, "--", sys.executable, "-c", self.BARRIER_TASK,
                                       str(leaver))
                self.assertEqual(result.returncode, 0, result.stderr)
                times = [tuple(map(int, (Path(work) / "local" / str(t) / "times")
                                   .read_text().split())) for t in range(3) if t != leaver]
                last_arrival = max(arrived for arrived, _ in times)
                for arrived, released in times:
                    self.assertGreaterEqual(released, last_arrival)

    def ends(self, pid, seconds=30):
        """Waits, bounded, for `pid` to be gone; whether it went."""
        deadline = time.monotonic() + seconds
        while self.alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        return not self.alive(pid)

    @staticmethod
    def alive(pid):
        """Whether `pid` is a live process (a zombie not yet reaped by its
        new parent counts as gone)."""
        try:
            return Path("/proc/%d/stat" % pid).read_text().rpartition(")")[2].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    def test_refusals_start_nothing(self):
        marker = "touch %s/started" % self.dir
        cases = [
            ("unresolvable host", ["--hosts", "nowhere.invalid", "--index", "0"]),
            ("index out of range", ["--hosts", "10.9.0.1,10.9.0.2", "--index", "2"]),
            ("negative index", ["--hosts", "10.9.0.1", "--index", "-1"]),
            ("port above 65535", ["--local", "3", "--base-port", "65534"]),
            ("base port out of range", ["--local", "1", "--base-port", "70000"]),
            ("unknown topology", ["--local", "2", "--topology", "star"]),
            ("random:K too large", ["--local", "3", "--topology", "random:3"]),
            ("no placement", []),
            ("index without hosts", ["--index", "0"]),
            ("bad level", ["--local", "1", "--level", "9"]),
            ("missing program", ["--local", "2", "--", "./no-such-program"]),
            ("program not on PATH", ["--local", "2", "--", "no-such-program-quorvel"]),
        ]
        ephemeral = qr.ephemeral_range()
        if ephemeral:
            cases.append(("base port in the ephemeral range",
                          ["--local", "2", "--base-port", str(ephemeral[0])]))
        for name, args in cases:
            with self.subTest(name):
                command = args if "--" in args else args + ["--", "sh", "-c", marker]
                result = self.run_tool(*command)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.strip(), "no message")
                self.assertFalse((self.dir / "started").exists())
                self.assertFalse((self.dir / "quorvel-work").exists())


if __name__ == "__main__":
    unittest.main()
