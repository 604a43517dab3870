"""A real Slurm cluster of several hosts on this machine, for the cluster
test and the layout benchmark.

Every host is a network namespace with its own address on a bridge; its
name resolves through /etc/hosts lines that this cluster adds and removes
again. slurmctld runs in the namespace of the caller, one slurmd per host
namespace (entered with nsenter: `ip netns exec` remounts /sys, and slurmd
then finds no cgroup file system). munge authenticates with a key made for
the cluster. Configuration, state, spool and logs live in one scratch
directory.

The caller must sit in a network namespace of its own (tests/support/
isolated gives the test one; the benchmark starts itself under unshare): the
bridge, the addresses and the Slurm ports then cannot meet any other run's.
Names that are global to the machine (the host namespaces, /etc/hosts lines)
carry the caller's process id, and leftovers of runs whose process is gone
are removed first.
"""

import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

HOSTS_FILE = Path("/etc/hosts")
HOSTS_LOCK = Path("/run/lock/quorvel-cluster-hosts.lock")
# Marks a hosts file that the test itself created because there was none.
_HOSTS_CREATED = Path("/run/lock/quorvel-cluster-hosts.created")
TAG = "# quorvel-cluster-test"
NETNS_DIR = Path("/run/netns")
NAME_PREFIX = "qc"
SUBNET = "10.213.0"
CONTROLLER_ADDRESS = SUBNET + ".254"
# Not Slurm's defaults (6817/6818), so that nothing else listening here meets
# this cluster.
CTLD_PORT = 16817
SLURMD_PORT = 16818
COMMANDS = ("slurmctld", "slurmd", "srun", "sinfo", "munged", "ip", "nsenter")


class Unavailable(Exception):
    """This machine cannot bring a cluster up; the message says why."""


def why_unavailable():
    """None when a cluster can be brought up here, else the reason."""
    if os.geteuid() != 0:
        return "not running as root (uid %d): a cluster needs network namespaces" % os.geteuid()
    missing = [c for c in COMMANDS if not shutil.which(c)]
    if missing:
        return "missing %s (Debian's slurm-wlm, munge, iproute2)" % ", ".join(missing)
    links = subprocess.run(["ip", "-o", "link", "show"], stdout=subprocess.PIPE, text=True,
                           timeout=30).stdout
    names = [line.split(":")[1].strip().split("@")[0] for line in links.splitlines()]
    if names != ["lo"]:
        return ("not in a network namespace of its own (links: %s); run it through "
                "tests/support/isolated or unshare --net" % ", ".join(names))
    # Root in a container may still be refused namespaces or bridges.
    trial = "%s%dn0" % (NAME_PREFIX, os.getpid())
    made = _run(["ip", "netns", "add", trial], check=False)
    if made.returncode == 0:
        # Entering one needs a mount namespace too, which a chroot refuses
        # ("mount --make-rslave /" fails where / is not a mount point).
        made = _run(["ip", "-n", trial, "link", "set", "lo", "up"], check=False)
    _run(["ip", "netns", "delete", trial], check=False)
    bridge = _run(["ip", "link", "add", "qctrial", "type", "bridge"], check=False)
    _run(["ip", "link", "delete", "qctrial"], check=False)
    for result in (made, bridge):
        if result.returncode != 0:
            return "cannot make network namespaces and bridges here: " + result.stdout.strip()
    return None


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _run(command, timeout=30, check=True, env=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=timeout, env=env)
    if check and result.returncode != 0:
        raise RuntimeError("failed (%d): %s\n%s" % (result.returncode, " ".join(command),
                                                   result.stdout))
    return result


class _HostsLock:
    def __enter__(self):
        HOSTS_LOCK.parent.mkdir(parents=True, exist_ok=True)
        self.file = open(HOSTS_LOCK, "a")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.file, fcntl.LOCK_UN)
        self.file.close()


def _remove_hosts_lines(owner_alive):
    """Removes this test's /etc/hosts lines whose owner pid fails the test;
    every other line stays as it was."""
    with _HostsLock():
        # A minimal system (a fresh chroot, a container) may have no hosts
        # file at all: then there is nothing of ours to remove.
        if not HOSTS_FILE.exists():
            return
        lines = HOSTS_FILE.read_text().splitlines(keepends=True)
        kept = []
        for line in lines:
            match = re.search(re.escape(TAG) + r" (\d+)\s*$", line)
            if match and not owner_alive(int(match.group(1))):
                continue
            kept.append(line)
        if kept != lines:
            if not kept and _HOSTS_CREATED.exists():
                # The file was made for the test's lines alone: leave the
                # system as it was found.
                HOSTS_FILE.unlink()
                _HOSTS_CREATED.unlink()
            else:
                HOSTS_FILE.write_text("".join(kept))


def remove_leftovers():
    """Host namespaces and /etc/hosts lines of earlier runs whose process is
    gone (a run killed before its clean-up)."""
    _remove_hosts_lines(_pid_alive)
    if NETNS_DIR.is_dir():
        for entry in NETNS_DIR.iterdir():
            match = re.fullmatch(NAME_PREFIX + r"(\d+)n\d+", entry.name)
            if match and not _pid_alive(int(match.group(1))):
                _run(["ip", "netns", "delete", entry.name], check=False)


class Cluster:
    """`with Cluster(hosts=3, cpus=3) as c:` brings the cluster up; c.srun()
    runs a step; leaving the block tears everything down."""

    def __init__(self, hosts=3, cpus=3, log=print):
        self.count = hosts
        self.cpus = cpus
        self.log = log
        self.owner = os.getpid()
        self.names = ["%s%dn%d" % (NAME_PREFIX, self.owner, i) for i in range(1, hosts + 1)]
        self.addresses = ["%s.%d" % (SUBNET, i) for i in range(1, hosts + 1)]
        self.dir = None
        self.daemons = []  # (name, Popen) of slurmctld and every slurmd
        self.munged_pid = None
        self.namespaces = []
        self.bridge = False
        self.hosts_added = False
        self.env = None

    # ------------------------------------------------------------ bring-up

    def __enter__(self):
        reason = why_unavailable()
        if reason:
            raise Unavailable(reason)
        try:
            self._bring_up()
        except BaseException:
            self.tear_down()
            raise
        return self

    def __exit__(self, *exc):
        self.tear_down()

    def _bring_up(self):
        remove_leftovers()
        self.dir = Path(tempfile.mkdtemp(prefix="quorvel-cluster-"))
        for sub in ("munge", "state", "log", "spool"):
            (self.dir / sub).mkdir()
        self._network()
        self._hosts_file()
        self._munge()
        self._write_config()
        self.env = dict(os.environ, SLURM_CONF=str(self.dir / "slurm.conf"))
        for key in [k for k in self.env if k.startswith("SLURM_") and k != "SLURM_CONF"]:
            del self.env[key]
        self._start_daemons()
        self.wait_idle()

    def _network(self):
        _run(["ip", "link", "set", "lo", "up"])
        _run(["ip", "link", "add", "qcbr", "type", "bridge"])
        self.bridge = True
        _run(["ip", "addr", "add", CONTROLLER_ADDRESS + "/24", "dev", "qcbr"])
        _run(["ip", "link", "set", "qcbr", "up"])
        for i, (name, address) in enumerate(zip(self.names, self.addresses), 1):
            _run(["ip", "netns", "add", name])
            self.namespaces.append(name)
            outside, inside = "qc%dh" % i, "qc%dp" % i
            _run(["ip", "link", "add", outside, "type", "veth", "peer", "name", inside])
            _run(["ip", "link", "set", inside, "netns", name])
            _run(["ip", "link", "set", outside, "master", "qcbr", "up"])
            for command in (["link", "set", "lo", "up"], ["link", "set", inside, "name", "eth0"],
                            ["addr", "add", address + "/24", "dev", "eth0"],
                            ["link", "set", "eth0", "up"],
                            ["route", "add", "default", "via", CONTROLLER_ADDRESS]):
                _run(["ip", "-n", name] + command)

    def _hosts_file(self):
        with _HostsLock():
            if not HOSTS_FILE.exists():
                _HOSTS_CREATED.touch()
            with open(HOSTS_FILE, "a") as out:
                self.hosts_added = True
                for name, address in zip(self.names, self.addresses):
                    out.write("%s %s %s %d\n" % (address, name, TAG, self.owner))
        for name, address in zip(self.names, self.addresses):
            if socket.gethostbyname(name) != address:
                raise RuntimeError("%s does not resolve to %s" % (name, address))

    def _munge(self):
        key = self.dir / "munge" / "key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o600)
        m = self.dir / "munge"
        _run(["munged", "--force", "--key-file=%s" % key, "--socket=%s" % (m / "socket"),
              "--pid-file=%s" % (m / "pid"), "--log-file=%s" % (m / "log"),
              "--seed-file=%s" % (m / "seed")])
        self.munged_pid = int((m / "pid").read_text().split()[0])

    def _write_config(self):
        d = self.dir
        nodes = "%s%dn[1-%d]" % (NAME_PREFIX, self.owner, self.count)
        (d / "slurm.conf").write_text("\n".join([
            "ClusterName=qc%d" % self.owner,
            "SlurmctldHost=%s(%s)" % (socket.gethostname().split(".")[0], CONTROLLER_ADDRESS),
            "SlurmctldPort=%d" % CTLD_PORT,
            "SlurmdPort=%d" % SLURMD_PORT,
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=%s" % (d / "munge" / "socket"),
            "StateSaveLocation=%s" % (d / "state"),
            "SlurmdSpoolDir=%s" % (d / "spool" / "%n"),
            "SlurmctldPidFile=%s" % (d / "slurmctld.pid"),
            "SlurmdPidFile=%s" % (d / "slurmd.%n.pid"),
            "SlurmctldLogFile=%s" % (d / "log" / "slurmctld.log"),
            "SlurmdLogFile=%s" % (d / "log" / "slurmd.%n.log"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "MpiDefault=none",
            "SwitchType=switch/none",
            "SchedulerType=sched/builtin",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "ReturnToService=2",
            # The hosts are namespaces of one machine: trust the CPU count
            # written here rather than the machine's.
            "SlurmdParameters=config_overrides",
            "NodeName=%s CPUs=%d State=UNKNOWN" % (nodes, self.cpus),
            "PartitionName=qc Nodes=%s Default=YES MaxTime=INFINITE State=UP" % nodes,
            ""]))

    def _start_daemons(self):
        conf = str(self.dir / "slurm.conf")
        commands = [("slurmctld", ["slurmctld", "-D", "-f", conf])]
        for name in self.names:
            (self.dir / "spool" / name).mkdir()
            commands.append((name, ["nsenter", "--net=%s" % (NETNS_DIR / name), "slurmd", "-D",
                                    "-N", name, "-f", conf]))
        for name, command in commands:
            with open(self.dir / "log" / ("%s.out" % name), "w") as log:
                self.daemons.append((name, subprocess.Popen(
                    command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    env=self.env)))

    def wait_idle(self, timeout=60):
        """Waits until every host is idle (a finished job may still hold
        them for a moment)."""
        deadline = time.monotonic() + timeout
        states = ""
        while time.monotonic() < deadline:
            for name, process in self.daemons:
                if process.poll() is not None:
                    raise RuntimeError("%s exited with %s\n%s" % (name, process.returncode,
                                                                  self.logs()))
            result = _run(["sinfo", "-h", "-N", "-o", "%N %T"], check=False, timeout=20,
                          env=self.env)
            states = result.stdout if result.returncode == 0 else ""
            idle = [line for line in states.splitlines() if line.split()[-1:] == ["idle"]]
            if len(idle) == self.count:
                return
            time.sleep(0.3)
        raise RuntimeError("hosts not idle after %d s: %s\n%s" % (timeout, states, self.logs()))

    # ------------------------------------------------------------ use

    def srun(self, args, cwd, timeout=120, **popen):
        """Runs `srun ARGS` from the controller's namespace; returns the
        CompletedProcess (stdout and stderr together)."""
        return subprocess.run(["srun"] + list(args), cwd=cwd, env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              stdin=subprocess.DEVNULL, **popen)

    def srun_background(self, args, cwd, output):
        return subprocess.Popen(["srun"] + list(args), cwd=cwd, env=self.env, stdout=output,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def logs(self, tail=40):
        text = []
        if self.dir:
            for path in sorted((self.dir / "log").glob("*")):
                lines = path.read_text(errors="replace").splitlines()[-tail:]
                text.append("== %s\n%s" % (path.name, "\n".join(lines)))
        return "\n".join(text)

    # ------------------------------------------------------------ tear-down

    def tear_down(self):
        for name, process in reversed(self.daemons):
            if process.poll() is None:
                process.terminate()
        for name, process in reversed(self.daemons):
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=15)
        self.daemons = []
        if self.munged_pid and _pid_alive(self.munged_pid):
            os.kill(self.munged_pid, signal.SIGTERM)
            for _ in range(100):
                if not _pid_alive(self.munged_pid):
                    break
                time.sleep(0.05)
        self.munged_pid = None
        for i, name in enumerate(self.namespaces, 1):
            _run(["ip", "link", "delete", "qc%dh" % i], check=False)
            _run(["ip", "netns", "delete", name], check=False)
        self.namespaces = []
        if self.bridge:
            _run(["ip", "link", "delete", "qcbr"], check=False)
            self.bridge = False
        if self.hosts_added:
            _remove_hosts_lines(lambda pid: pid != self.owner)
            self.hosts_added = False
        if self.dir and os.environ.get("QUORVEL_KEEP_CLUSTER_DIR") != "1":
            shutil.rmtree(self.dir, ignore_errors=True)
